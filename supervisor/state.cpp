// The storage of the daemon's one state record.
//
// Static storage starts out all zero, which is the cleared record start-up needs. Clearing
// it again would write, and so keep in private memory, the pages of every unused slot. Of
// its 20 kB, start-up and supervision write only the first bytes of the lock path and of
// each name, the flags and the pids: a page or two. The daemon's link puts this file last,
// behind the libraries, so that their small static data (the JSON library's error record,
// written at every parse) shares a page with the start of the record instead of taking
// one of its own behind it.
#include "supervisor.h"

SupervisorState supervisor_state;
