// The laser dot for macOS. Reads the overlay line protocol on standard input
// and draws the dot in a transparent, click-through window over the main
// screen. Exits 0 on "quit" or at the end of its input.
#import <AppKit/AppKit.h>

#include <stdio.h>

@interface LaserWindow : NSWindow
@end

@implementation LaserWindow
- (BOOL)canBecomeKeyWindow {
  return YES;
}
- (BOOL)canBecomeMainWindow {
  return NO;
}
@end

@interface LaserView : NSView
@property(nonatomic, strong) NSColor *dotColor;
@property(nonatomic) BOOL dotVisible;
@property(nonatomic) double normX;  // fraction of the width from the left edge
@property(nonatomic) double normY;  // fraction of the height from the top edge
@end

static void fillDisc(CGContextRef ctx, NSColor *color, CGFloat cx, CGFloat cy, CGFloat diameter) {
  CGContextSetFillColorWithColor(ctx, color.CGColor);
  CGContextFillEllipseInRect(ctx,
                             CGRectMake(cx - diameter / 2, cy - diameter / 2, diameter, diameter));
}

@implementation LaserView

- (instancetype)initWithFrame:(NSRect)frame {
  self = [super initWithFrame:frame];
  if (self) {
    _dotColor = [NSColor redColor];
    _dotVisible = NO;
    _normX = 0.5;
    _normY = 0.5;
  }
  return self;
}

- (void)drawRect:(NSRect)dirtyRect {
  (void)dirtyRect;
  CGContextRef ctx = [NSGraphicsContext currentContext].CGContext;
  NSRect bounds = self.bounds;
  CGContextClearRect(ctx, bounds);
  if (!self.dotVisible) return;
  // The view is not flipped: y grows upwards, normY from the top.
  CGFloat cx = self.normX * bounds.size.width;
  CGFloat cy = (1.0 - self.normY) * bounds.size.height;
  fillDisc(ctx, [self.dotColor colorWithAlphaComponent:0.15], cx, cy, 50);
  fillDisc(ctx, [self.dotColor colorWithAlphaComponent:0.35], cx, cy, 30);
  fillDisc(ctx, self.dotColor, cx, cy, 20);
}

@end

// The colour the next "show" or "move" gives the dot. Main thread only.
static NSColor *currentColor;

static NSColor *colorNamed(NSString *name) {
  if ([name isEqualToString:@"green"])
    return [NSColor colorWithRed:0.0 green:1.0 blue:0.4 alpha:1.0];
  if ([name isEqualToString:@"blue"])
    return [NSColor colorWithRed:0.0 green:0.69 blue:1.0 alpha:1.0];
  return [NSColor redColor];
}

static void onMain(dispatch_block_t block) { dispatch_async(dispatch_get_main_queue(), block); }

static void terminateApp(void) {
  onMain(^{
    [NSApp terminate:nil];
  });
}

// Runs on a background queue; every effect is posted to the main queue, which
// keeps the order of the lines.
static void readCommands(LaserView *view) {
  NSCharacterSet *space = [NSCharacterSet whitespaceAndNewlineCharacterSet];
  char buf[256];
  while (fgets(buf, sizeof buf, stdin) != NULL) {
    NSString *line = [NSString stringWithUTF8String:buf];
    if (line == nil) continue;  // not UTF-8
    NSArray<NSString *> *words = [line componentsSeparatedByString:@" "];
    NSString *cmd = [words[0] stringByTrimmingCharactersInSet:space];
    if ([cmd isEqualToString:@"show"] || [cmd isEqualToString:@"move"]) {
      if (words.count < 3) continue;
      double x = [words[1] doubleValue];
      double y = [words[2] doubleValue];
      onMain(^{
        view.normX = x;
        view.normY = y;
        view.dotVisible = YES;
        view.dotColor = currentColor;
        [view setNeedsDisplay:YES];
      });
    } else if ([cmd isEqualToString:@"hide"]) {
      onMain(^{
        view.dotVisible = NO;
        [view setNeedsDisplay:YES];
      });
    } else if ([cmd isEqualToString:@"color"]) {
      if (words.count < 2) continue;
      NSString *name = [words[1] stringByTrimmingCharactersInSet:space];
      onMain(^{
        currentColor = colorNamed(name);
        view.dotColor = currentColor;
        [view setNeedsDisplay:YES];
      });
    } else if ([cmd isEqualToString:@"quit"]) {
      terminateApp();
      return;
    }
  }
  terminateApp();
}

int main(void) {
  @autoreleasepool {
    NSApplication *app = [NSApplication sharedApplication];
    // No Dock icon, no menu bar, never the focus taken from the presentation.
    [app setActivationPolicy:NSApplicationActivationPolicyAccessory];
    currentColor = [NSColor redColor];

    NSScreen *screen = [NSScreen mainScreen];
    NSRect frame = screen != nil ? screen.frame : NSZeroRect;
    LaserWindow *window = [[LaserWindow alloc] initWithContentRect:frame
                                                         styleMask:NSWindowStyleMaskBorderless
                                                           backing:NSBackingStoreBuffered
                                                             defer:NO];
    [window setOpaque:NO];
    [window setBackgroundColor:[NSColor clearColor]];
    [window setLevel:NSScreenSaverWindowLevel];
    [window setIgnoresMouseEvents:YES];
    [window setCollectionBehavior:NSWindowCollectionBehaviorCanJoinAllSpaces |
                                  NSWindowCollectionBehaviorStationary |
                                  NSWindowCollectionBehaviorFullScreenAuxiliary];
    [window setAlphaValue:1.0];
    [window setHasShadow:NO];
    [window orderFrontRegardless];

    LaserView *view = [[LaserView alloc] initWithFrame:frame];
    [window setContentView:view];

    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), ^{
      readCommands(view);
    });
    [app run];
  }
  return 0;
}
