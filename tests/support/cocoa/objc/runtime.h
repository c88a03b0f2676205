// GCC's runtime header defines object_getClass inline by reaching into `id`,
// which clang's built-in `id` does not allow. The inline body is renamed out
// of the way and the function declared plainly.
#pragma once
#define object_getClass(ignored) gcc_inline_object_getClass(struct objc_object *object)
#include_next <objc/runtime.h>
#undef object_getClass
Class object_getClass(id object);
