// GNUstep's headers include libobjc2's blocks header whenever the compiler
// has blocks; Debian builds GNUstep on GCC's runtime and ships no libobjc2.
// These are libobjc2's declarations.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
void *_Block_copy(const void *);
void _Block_release(const void *);
#ifdef __cplusplus
}
#endif
#define Block_copy(x) ((__typeof(x))_Block_copy((const void *)(x)))
#define Block_release(x) _Block_release((const void *)(x))
