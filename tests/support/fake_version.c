/* Preloaded (LD_PRELOAD) into an interpreter to make it report an older
   version to the modules it loads: this definition comes before the
   interpreter's own in symbol lookup. */
const char *Py_GetVersion(void);

const char *Py_GetVersion(void) { return "2.6.9 (fake)"; }
