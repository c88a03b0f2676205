// The Apple calls of the Cocoa overlay program that Debian's GNUstep lacks,
// declared as Apple's SDK headers declare them, so that clang can check the
// program here against GNUstep's AppKit. scripts/check-cocoa.sh includes it
// ahead of the program (-include); a real build takes the SDK's own headers.
#pragma once

#import <AppKit/AppKit.h>
#include <stdbool.h>
#include <stdint.h>

// CoreFoundation/CFBase.h, CFString.h, CFArray.h, CFDictionary.h
typedef const void *CFTypeRef;
typedef const struct __attribute__((objc_bridge(NSString))) __CFString *CFStringRef;
typedef const struct __attribute__((objc_bridge(NSArray))) __CFArray *CFArrayRef;
typedef const struct __attribute__((objc_bridge(NSDictionary))) __CFDictionary *CFDictionaryRef;

// CoreGraphics/CGGeometry.h. In Apple's SDK NSPoint, NSSize and NSRect are
// typedefs of these, so NSRect values pass as CGRect as they do here.
typedef NSPoint CGPoint;
typedef NSSize CGSize;
typedef NSRect CGRect;
CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height);  // CG_INLINE there
bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dict, CGRect *rect);

// CoreGraphics/CGContext.h, CGColor.h (GNUstep's AppKit repeats these two typedefs).
typedef struct CGContext *CGContextRef;
typedef struct CGColor *CGColorRef;
void CGContextClearRect(CGContextRef c, CGRect rect);
void CGContextSetFillColorWithColor(CGContextRef c, CGColorRef color);
void CGContextFillEllipseInRect(CGContextRef c, CGRect rect);

// CoreGraphics/CGWindow.h (CGWindowListOption is CF_OPTIONS(uint32_t, ...)).
typedef uint32_t CGWindowID;
typedef uint32_t CGWindowListOption;
enum : CGWindowListOption {
  kCGWindowListOptionAll = 0,
  kCGWindowListOptionOnScreenOnly = (1 << 0),
  kCGWindowListOptionOnScreenAboveWindow = (1 << 1),
  kCGWindowListOptionOnScreenBelowWindow = (1 << 2),
  kCGWindowListOptionIncludingWindow = (1 << 3),
  kCGWindowListExcludeDesktopElements = (1 << 4),
};
#define kCGNullWindowID ((CGWindowID)0)
extern const CFStringRef kCGWindowOwnerName;
extern const CFStringRef kCGWindowBounds;
CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relativeToWindow);

// dispatch/object.h, dispatch/queue.h. With Objective-C and ARC, dispatch
// objects are NSObjects that ARC retains (OS_OBJECT_USE_OBJC); these are the
// protocols and typedefs OS_OBJECT_DECL_SUBCLASS expands to.
@protocol OS_dispatch_object <NSObject>
@end
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
@protocol OS_dispatch_queue_serial <OS_dispatch_queue>
@end
@protocol OS_dispatch_queue_main <OS_dispatch_queue_serial>
@end
@protocol OS_dispatch_queue_global <OS_dispatch_queue>
@end
typedef NSObject<OS_dispatch_queue> *dispatch_queue_t;
typedef NSObject<OS_dispatch_queue_main> *dispatch_queue_main_t;
typedef NSObject<OS_dispatch_queue_global> *dispatch_queue_global_t;
typedef void (^dispatch_block_t)(void);
#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0
dispatch_queue_main_t dispatch_get_main_queue(void);  // an inline over _dispatch_main_q there
dispatch_queue_global_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);

// AppKit/NSApplication.h: GNUstep has the policy type but not the setter.
@interface NSApplication (AppleActivationPolicy)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
@end
