/*
 * The watched program of bench/misbehave.sh, as small and quick as a program can be:
 * named "segv" it dies by SIGSEGV (without a core file), named "exitN" it exits with
 * status N, at once; named "image131" it leaves an image of 100 kB as the upgrade package
 * and exits with 131, which asks the supervisor to install it.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

static int put_image(void)
{
    static char image[100 * 1024];
    int fd = open("/tmp/.uci//ttupgrade.tgz", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, image, sizeof image) != (ssize_t)sizeof image)
        return 1;
    close(fd);
    return 131;
}

int main(int argc, char** argv)
{
    const char* name = argc > 0 ? strrchr(argv[0], '/') : NULL;
    name = name ? name + 1 : argc > 0 ? argv[0] : "";
    if (strcmp(name, "segv") == 0) {
        prctl(PR_SET_DUMPABLE, 0);
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    if (strcmp(name, "image131") == 0)
        return put_image();
    return strncmp(name, "exit", 4) == 0 ? atoi(name + 4) : 1;
}
