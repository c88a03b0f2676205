// Stands in for Apple's header of this name in the GNUstep check, whose
// declarations come from apple_decls.h, included ahead of the program.
