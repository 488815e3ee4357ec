// Prandek's own translation unit: the library is the control object's code
// (prandek_core) linked whole. Loading it only sets up the process-wide
// tables, which are built on first use; there is no work at load time.
