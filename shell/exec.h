// Executor of the command shell: walks a parse tree, runs compound
// commands in the shell and simple commands as built-ins or programs, and
// runs text from an input source.
#pragma once

#include "shell/area.h"
#include "shell/input.h"

struct shell_node;

namespace msh {

constexpr int EXEC_IN_PLACE = 1;
// Set for the node run by a forked pipeline member: its units 0 and 1 are
// the pipes already, so its own redirections of them are skipped.
constexpr int EXEC_PIPED_IN = 2;
constexpr int EXEC_PIPED_OUT = 4;

struct loop_frame {
    landing land;
    loop_frame *link;
};

extern loop_frame *loop_frames;
extern int break_requested;
extern int exec_replaces_shell;

int execute_node(shell_node *t, int *in, int *out, int act);
int run_command(shell_node *t, int *in, int *out, int act, char **words);
int run_input(const input_argument *arg, input_reader reader);
void push_loop_frame(loop_frame *f);
shell_node **find_case_arm(shell_node *arms, const char *word);
shell_node *scantree(shell_node *t);

// fork, retried a few times with a pause while the system is out of
// processes; -1 after the last try.
int fork_retry();
// Turns a freshly forked process into a child of this shell: no loop
// frames or failure points of the parent, not interactive, the parent's
// traps (except ignored signals) reset; leaving ends the process.
void become_child();

} // namespace msh
