// Start-up, signals, traps and the command cycle of the command shell.
#pragma once

#include <csignal>

namespace msh {

constexpr int TRAP_SIGNALS = 129;

extern int interactive_mode;
extern volatile sig_atomic_t interrupted;
extern int heed_interrupt;
extern int in_parse;
extern char *trap_commands[TRAP_SIGNALS];
extern unsigned char trapped_signals[TRAP_SIGNALS];

void run_one_command();
void run_trap(int n);
// Runs the traps of signals that arrived since the last call.
void run_pending_traps();
int traps_pending();
// Has a signal with a trap text arrived since (not one an interactive
// shell only catches for itself)?
int trap_texts_pending();
void set_signal_action(int n, void (*action)(int));
void trap_signal_handler(int n);
// A program the shell becomes gets the default interrupt and quit
// actions; the shell's own come back when it could not be started.
void lend_interrupt_signals();
void take_back_interrupt_signals();
void interrupt_handler(int n);
// Acts on an interrupt outside a handler: leaves a non-interactive shell
// that heeds interrupts; in an interactive one drops the command being
// read.
void check_interrupt();
// Was the signal ignored by the shell's parent (it then stays ignored)?
int ignored_at_start(int n);
// Set by exit with an argument: an EXIT trap then keeps that status.
extern int exit_status_explicit;

} // namespace msh
