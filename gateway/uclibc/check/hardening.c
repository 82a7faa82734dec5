/* The SDK's hardening at run time: an overrun of a stack buffer is stopped at the canary's
 * check (the C library kills the program), and a write into the RELRO segment faults once
 * the dynamic loader has made it read-only. Each is done in a child; the parent says how the
 * child ended: "overrun: killed, RELRO: fault" where both hold. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int target;
/* A constant initialised with an address: the linker puts it in .data.rel.ro, inside RELRO. */
int *const relro_pointer = &target;
/* Read at run time, so that the compiler sees neither the overrun nor the write coming. */
volatile size_t overrun_length = 64;

static void overrun(void)
{
    char buf[8];
    memset(buf, 'x', overrun_length);
    __asm__ volatile("" : : "r"(buf) : "memory");
}

static void write_relro(void)
{
    int **slot = (int **)&relro_pointer;
    __asm__ volatile("" : "+r"(slot));
    *slot = NULL;
}

/* How a child that runs FN ends: "killed" (SIGKILL, the canary's check), "fault" (SIGSEGV),
 * "returned" when FN came back. */
static const char *outcome(void (*fn)(void))
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        _exit(0);
    }
    int status;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return "not run";
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        return "killed";
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV)
        return "fault";
    return "returned";
}

int main(void)
{
    const char *smash = outcome(overrun);
    printf("overrun: %s, RELRO: %s\n", smash, outcome(write_relro));
    return 0;
}
