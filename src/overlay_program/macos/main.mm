// The laser dot for macOS. Reads the overlay line protocol on standard input
// and draws the dot in a transparent, click-through window over the screen
// the presentation is on. Exits 0 on "quit" or at the end of its input.
#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>
#import <dispatch/dispatch.h>

#include <stdio.h>

// Borderless windows never become key; this one must not become main either,
// so the presentation keeps the focus.
@interface LaserWindow : NSWindow
@end

@implementation LaserWindow
- (BOOL)canBecomeMainWindow {
  return NO;
}
@end

@interface LaserView : NSView
@property(nonatomic, strong) NSColor *dotColor;
@property(nonatomic) BOOL dotVisible;
@property(nonatomic) double normX;  // fraction of the width from the left edge
@property(nonatomic) double normY;  // fraction of the height from the top edge
// Applies `change` to the dot and repaints only where it was and where it is.
- (void)changeDot:(void (^)(void))change;
@end

static const CGFloat kGlowDiameter = 50;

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

// The view is not flipped: y grows upwards, normY from the top.
- (NSPoint)dotCentre {
  NSRect bounds = self.bounds;
  return NSMakePoint(self.normX * bounds.size.width, (1.0 - self.normY) * bounds.size.height);
}

// The outer glow's square, a point wider for antialiasing.
- (NSRect)dotRect {
  NSPoint c = [self dotCentre];
  CGFloat half = kGlowDiameter / 2 + 1;
  return NSMakeRect(c.x - half, c.y - half, 2 * half, 2 * half);
}

- (void)changeDot:(void (^)(void))change {
  if (self.dotVisible) [self setNeedsDisplayInRect:[self dotRect]];
  change();
  if (self.dotVisible) [self setNeedsDisplayInRect:[self dotRect]];
}

- (void)drawRect:(NSRect)dirtyRect {
  CGContextRef ctx = [NSGraphicsContext currentContext].CGContext;
  CGContextClearRect(ctx, dirtyRect);
  if (!self.dotVisible || !NSIntersectsRect(dirtyRect, [self dotRect])) return;
  NSPoint c = [self dotCentre];
  fillDisc(ctx, [self.dotColor colorWithAlphaComponent:0.15], c.x, c.y, kGlowDiameter);
  fillDisc(ctx, [self.dotColor colorWithAlphaComponent:0.35], c.x, c.y, 30);
  fillDisc(ctx, self.dotColor, c.x, c.y, 20);
}

@end

// Main thread only, like all window and view state: the colour the next
// "show" or "move" gives the dot, and the activity held while the dot shows.
static NSColor *currentColor;
static id<NSObject> laserActivity;

static NSColor *colorNamed(NSString *name) {
  if ([name isEqualToString:@"green"])
    return [NSColor colorWithRed:0.0 green:1.0 blue:0.4 alpha:1.0];
  if ([name isEqualToString:@"blue"])
    return [NSColor colorWithRed:0.0 green:0.69 blue:1.0 alpha:1.0];
  return [NSColor redColor];
}

// While the dot shows, App Nap must not slow the reader or the drawing.
static void holdLaserActivity(BOOL on) {
  NSProcessInfo *info = [NSProcessInfo processInfo];
  if (on && laserActivity == nil) {
    NSActivityOptions options =
        NSActivityUserInitiatedAllowingIdleSystemSleep | NSActivityLatencyCritical;
    laserActivity = [info beginActivityWithOptions:options reason:@"laser pointer shown"];
  } else if (!on && laserActivity != nil) {
    [info endActivity:laserActivity];
    laserActivity = nil;
  }
}

// The owners of the windows a talk is shown in, as the window server names them.
static NSSet<NSString *> *presentationOwners(void) {
  return [NSSet setWithObjects:@"Keynote", @"Microsoft PowerPoint", @"WPS Office", @"wpsoffice",
                               nil];
}

// The screen under the centre of the largest on-screen presentation window,
// or nil. Window bounds have their origin at the menu-bar screen's top-left
// corner with y growing down; screen frames have it at its bottom-left.
static NSScreen *presentationScreen(NSArray<NSScreen *> *screens) {
  NSArray<NSDictionary *> *windows = (__bridge_transfer NSArray *)CGWindowListCopyWindowInfo(
      kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements, kCGNullWindowID);
  NSSet<NSString *> *owners = presentationOwners();
  CGFloat top = NSMaxY(screens.firstObject.frame);
  NSScreen *best = nil;
  CGFloat bestArea = 0;
  for (NSDictionary *w in windows) {
    NSString *owner = w[(__bridge NSString *)kCGWindowOwnerName];
    if (owner == nil || ![owners containsObject:owner]) continue;
    CGRect bounds;
    id dict = w[(__bridge NSString *)kCGWindowBounds];
    if (dict == nil || !CGRectMakeWithDictionaryRepresentation((__bridge CFDictionaryRef)dict, &bounds))
      continue;
    CGFloat area = bounds.size.width * bounds.size.height;
    if (area <= bestArea) continue;
    NSPoint centre = NSMakePoint(NSMidX(bounds), top - NSMidY(bounds));
    for (NSScreen *screen in screens) {
      if (NSPointInRect(centre, screen.frame)) {
        best = screen;
        bestArea = area;
        break;
      }
    }
  }
  return best;
}

// Covers the presentation's screen, else the menu-bar screen; with no
// screen at all the window is empty and nothing shows.
static void reframe(NSWindow *window) {
  NSArray<NSScreen *> *screens = [NSScreen screens];
  NSScreen *screen = screens.count > 0 ? presentationScreen(screens) : nil;
  if (screen == nil) screen = screens.firstObject;
  NSRect frame = screen != nil ? screen.frame : NSZeroRect;
  if (!NSEqualRects(frame, window.frame)) [window setFrame:frame display:YES];
}

static void onMain(dispatch_block_t block) { dispatch_async(dispatch_get_main_queue(), block); }

static void terminateApp(void) {
  onMain(^{
    [NSApp terminate:nil];
  });
}

// Posts the effect of one line to the main queue; NO once "quit" was read.
static BOOL handleLine(const char *buf, LaserView *view) {
  NSCharacterSet *space = [NSCharacterSet whitespaceAndNewlineCharacterSet];
  NSString *line = [NSString stringWithUTF8String:buf];
  if (line == nil) return YES;  // not UTF-8
  NSArray<NSString *> *words = [line componentsSeparatedByString:@" "];
  NSString *cmd = [words[0] stringByTrimmingCharactersInSet:space];
  BOOL show = [cmd isEqualToString:@"show"];
  if (show || [cmd isEqualToString:@"move"]) {
    if (words.count < 3) return YES;
    double x = [words[1] doubleValue];
    double y = [words[2] doubleValue];
    onMain(^{
      // The laser was switched on: the talk may have moved to another screen.
      if (show) reframe(view.window);
      holdLaserActivity(YES);
      [view changeDot:^{
        view.normX = x;
        view.normY = y;
        view.dotVisible = YES;
        view.dotColor = currentColor;
      }];
    });
  } else if ([cmd isEqualToString:@"hide"]) {
    onMain(^{
      [view changeDot:^{
        view.dotVisible = NO;
      }];
      holdLaserActivity(NO);
    });
  } else if ([cmd isEqualToString:@"color"]) {
    if (words.count < 2) return YES;
    NSString *name = [words[1] stringByTrimmingCharactersInSet:space];
    onMain(^{
      currentColor = colorNamed(name);
      [view changeDot:^{
        view.dotColor = currentColor;
      }];
    });
  } else if ([cmd isEqualToString:@"quit"]) {
    return NO;
  }
  return YES;
}

// Runs on a background queue; every effect is posted to the main queue, which
// keeps the order of the lines. Each line's objects go with its own pool: the
// queue drains none for a block that runs for the program's whole life.
static void readCommands(LaserView *view) {
  char buf[256];
  while (fgets(buf, sizeof buf, stdin) != NULL) {
    BOOL more;
    @autoreleasepool {
      more = handleLine(buf, view);
    }
    if (!more) break;
  }
  terminateApp();
}

int main(void) {
  @autoreleasepool {
    NSApplication *app = [NSApplication sharedApplication];
    // No Dock icon, no menu bar, never the focus taken from the presentation.
    [app setActivationPolicy:NSApplicationActivationPolicyAccessory];
    currentColor = [NSColor redColor];

    LaserWindow *window = [[LaserWindow alloc] initWithContentRect:NSZeroRect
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

    LaserView *view = [[LaserView alloc] initWithFrame:NSZeroRect];
    [window setContentView:view];
    reframe(window);
    [window orderFrontRegardless];

    // A projector plugged in or a resolution changed during the talk.
    [[NSNotificationCenter defaultCenter]
        addObserverForName:NSApplicationDidChangeScreenParametersNotification
                    object:nil
                     queue:[NSOperationQueue mainQueue]
                usingBlock:^(NSNotification *note) {
                  (void)note;
                  reframe(window);
                }];

    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), ^{
      readCommands(view);
    });
    [app run];
  }
  return 0;
}
