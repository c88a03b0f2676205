// The laser dot for Wayland compositors with the layer shell (wlroots ones,
// KDE). Reads the overlay line protocol on standard input and draws the dot
// on a layer surface of the overlay layer that covers one output, takes no
// keyboard focus and has an empty input region, so clicks reach the windows
// below. Positions are fractions of that output. The output is the one a
// full-screen window is on (the slide show; the focused one first) where the
// compositor lists windows (wlr-foreign-toplevel-management), else the one
// named by POLANVIK_OUTPUT when it exists, else the first; it is chosen again
// when outputs or full-screen windows come, go or move. Exits 0 on "quit" or
// at the end of its input, 1 when the compositor goes away. With --check it
// only tells whether it could draw here: exit 0, or 1 and the reason on
// standard error.
// With --trace it writes, per frame, "frame <line read> <drawing began>
// <committed>" (CLOCK_MONOTONIC ns) on standard error: how long a line waits
// for the compositor's next frame, and how long drawing it takes.
#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "reader.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace polanvik::overlay_program {
namespace {

struct Rgb {
  double r, g, b;
};

Rgb rgbOf(DotColor c) {
  switch (c) {
    case DotColor::Green:
      return {0, 1, 0.4};
    case DotColor::Blue:
      return {0, 0.69, 1};
    case DotColor::Red:
      break;
  }
  return {1, 0, 0};
}

// Three discs, each laid over the previous: outer glow, inner glow, core.
struct Ring {
  double radius;
  double alpha;
};
constexpr Ring kRings[] = {{25, 0.15}, {15, 0.35}, {10, 1.0}};
constexpr int kDotSize = 50;  // the outer disc's bounding square, in pixels

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
};

Box clip(Box b, int width, int height) {
  int x0 = std::max(b.x, 0), y0 = std::max(b.y, 0);
  int x1 = std::min(b.x + b.w, width), y1 = std::min(b.y + b.h, height);
  return {x0, y0, x1 - x0, y1 - y0};
}

class Overlay;

struct Output {
  Overlay* owner = nullptr;
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  uint32_t name = 0;  // the registry's name for it
  std::string label;  // the compositor's name ("HEADLESS-1", "DP-2")
};

// A window as the compositor lists it: where it is and whether it fills the
// screen. Pending values become current on "done".
struct Toplevel {
  Overlay* owner = nullptr;
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  std::vector<wl_output*> outputs;
  bool fullscreen = false, activated = false;
  bool pendingFullscreen = false, pendingActivated = false;
};

// One shared-memory buffer the size of the output.
struct Buffer {
  wl_buffer* buffer = nullptr;
  uint32_t* pixels = nullptr;
  bool busy = false;  // held by the compositor until it releases it
  Box drawn;          // where this buffer holds a dot
};

class Overlay {
 public:
  explicit Overlay(bool trace) : trace_(trace) {}
  ~Overlay();

  bool Connect();
  // Why the program cannot draw here, or "" when it can.
  std::string Missing() const;
  void Start();
  void Apply(const Command& cmd, int64_t readAt);
  // Draws and commits a frame when there is something new and the compositor
  // is ready for one.
  void Sync();
  wl_display* display() const { return dpy_; }

 private:
  static const wl_registry_listener kRegistry;
  static const zxdg_output_v1_listener kXdgOutput;
  static const zwlr_layer_surface_v1_listener kLayer;
  static const wl_buffer_listener kBuffer;
  static const wl_callback_listener kFrame;
  static const zwlr_foreign_toplevel_manager_v1_listener kToplevels;
  static const zwlr_foreign_toplevel_handle_v1_listener kToplevel;

  void global(wl_registry* reg, uint32_t name, const char* iface, uint32_t version);
  void globalRemove(uint32_t name);
  void watchOutput(Output& o);
  void toplevelClosed(Toplevel* t);
  Output* showing();
  Output* pick();
  void place();
  void unplace();
  void configure(uint32_t serial, uint32_t w, uint32_t h);
  bool makeBuffers();
  void freeBuffers();
  Box dotBox() const;
  void paint(Buffer& b, Box box);

  bool trace_;
  wl_display* dpy_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  zwlr_layer_shell_v1* layerShell_ = nullptr;
  zxdg_output_manager_v1* xdgOutputs_ = nullptr;
  zwlr_foreign_toplevel_manager_v1* toplevels_ = nullptr;
  std::vector<std::unique_ptr<Output>> outputs_;
  std::vector<std::unique_ptr<Toplevel>> windows_;
  std::string wanted_;  // POLANVIK_OUTPUT

  Output* on_ = nullptr;  // the output the surface covers
  wl_surface* surface_ = nullptr;
  zwlr_layer_surface_v1* layer_ = nullptr;
  bool started_ = false;
  bool configured_ = false;
  bool fresh_ = false;  // nothing committed yet on this surface
  int width_ = 0, height_ = 0;
  Buffer buffers_[2];
  std::size_t poolSize_ = 0;
  void* pool_ = nullptr;
  wl_callback* frame_ = nullptr;  // a frame is on its way to the screen

  Rgb color_ = rgbOf(DotColor::Red);
  bool visible_ = false;
  double normX_ = 0.5, normY_ = 0.5;
  bool dirty_ = false;
  int64_t firstUnshown_ = 0;  // when the oldest line not yet on screen was read
};

const wl_registry_listener Overlay::kRegistry = {
    [](void* self, wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
      static_cast<Overlay*>(self)->global(reg, name, iface, version);
    },
    [](void* self, wl_registry*, uint32_t name) {
      static_cast<Overlay*>(self)->globalRemove(name);
    },
};

const zxdg_output_v1_listener Overlay::kXdgOutput = {
    [](void*, zxdg_output_v1*, int32_t, int32_t) {},
    [](void*, zxdg_output_v1*, int32_t, int32_t) {},
    [](void*, zxdg_output_v1*) {},
    // A name known only now may be the one asked for: chosen again on the next Sync.
    [](void* data, zxdg_output_v1*, const char* name) {
      auto* o = static_cast<Output*>(data);
      o->label = name;
      if (o->owner->started_) o->owner->dirty_ = true;
    },
    [](void*, zxdg_output_v1*, const char*) {},
};

const zwlr_layer_surface_v1_listener Overlay::kLayer = {
    [](void* self, zwlr_layer_surface_v1*, uint32_t serial, uint32_t w, uint32_t h) {
      static_cast<Overlay*>(self)->configure(serial, w, h);
    },
    // The compositor took the surface away (its output went): placed again
    // on the next Sync.
    [](void* self, zwlr_layer_surface_v1*) {
      auto* o = static_cast<Overlay*>(self);
      o->unplace();
      o->dirty_ = true;
    },
};

const zwlr_foreign_toplevel_manager_v1_listener Overlay::kToplevels = {
    [](void* self, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
      auto* o = static_cast<Overlay*>(self);
      auto t = std::make_unique<Toplevel>();
      t->owner = o;
      t->handle = handle;
      zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kToplevel, t.get());
      o->windows_.push_back(std::move(t));
    },
    [](void* self, zwlr_foreign_toplevel_manager_v1* m) {
      zwlr_foreign_toplevel_manager_v1_destroy(m);
      static_cast<Overlay*>(self)->toplevels_ = nullptr;
    },
};

const zwlr_foreign_toplevel_handle_v1_listener Overlay::kToplevel = {
    [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},
    [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},
    [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_output* out) {
      static_cast<Toplevel*>(data)->outputs.push_back(out);
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_output* out) {
      auto& outs = static_cast<Toplevel*>(data)->outputs;
      std::erase(outs, out);
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
      auto* t = static_cast<Toplevel*>(data);
      t->pendingFullscreen = t->pendingActivated = false;
      auto* s = static_cast<const uint32_t*>(states->data);
      for (std::size_t i = 0; i < states->size / sizeof(uint32_t); ++i) {
        t->pendingFullscreen |= s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_FULLSCREEN;
        t->pendingActivated |= s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
      }
    },
    // A window filled or left an output, or moved: the dot may have to follow.
    [](void* data, zwlr_foreign_toplevel_handle_v1*) {
      auto* t = static_cast<Toplevel*>(data);
      t->fullscreen = t->pendingFullscreen;
      t->activated = t->pendingActivated;
      if (t->owner->started_) t->owner->dirty_ = true;
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*) {
      auto* t = static_cast<Toplevel*>(data);
      t->owner->toplevelClosed(t);
    },
    [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
};

const wl_buffer_listener Overlay::kBuffer = {
    [](void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; },
};

const wl_callback_listener Overlay::kFrame = {
    [](void* self, wl_callback* cb, uint32_t) {
      wl_callback_destroy(cb);
      static_cast<Overlay*>(self)->frame_ = nullptr;
    },
};

Overlay::~Overlay() {
  unplace();
  for (auto& t : windows_) zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
  if (toplevels_) zwlr_foreign_toplevel_manager_v1_destroy(toplevels_);
  for (auto& o : outputs_) {
    if (o->xdg) zxdg_output_v1_destroy(o->xdg);
    wl_output_destroy(o->output);
  }
  if (xdgOutputs_) zxdg_output_manager_v1_destroy(xdgOutputs_);
  if (layerShell_) zwlr_layer_shell_v1_destroy(layerShell_);
  if (shm_) wl_shm_destroy(shm_);
  if (compositor_) wl_compositor_destroy(compositor_);
  if (registry_) wl_registry_destroy(registry_);
  if (dpy_) wl_display_disconnect(dpy_);
}

bool Overlay::Connect() {
  const char* wanted = std::getenv("POLANVIK_OUTPUT");
  wanted_ = wanted ? wanted : "";
  dpy_ = wl_display_connect(nullptr);
  if (!dpy_) return false;
  registry_ = wl_display_get_registry(dpy_);
  wl_registry_add_listener(registry_, &kRegistry, this);
  // The globals, then the outputs' names and the windows, then where those are.
  return wl_display_roundtrip(dpy_) >= 0 && wl_display_roundtrip(dpy_) >= 0 &&
         wl_display_roundtrip(dpy_) >= 0;
}

std::string Overlay::Missing() const {
  if (!layerShell_) return "the Wayland compositor has no layer shell (zwlr_layer_shell_v1)";
  if (!compositor_ || !shm_) return "the Wayland compositor lacks wl_compositor or wl_shm";
  return "";
}

void Overlay::global(wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
  std::string_view i = iface;
  if (i == wl_compositor_interface.name) {
    compositor_ = static_cast<wl_compositor*>(
        wl_registry_bind(reg, name, &wl_compositor_interface, std::min(version, 4u)));
  } else if (i == wl_shm_interface.name) {
    shm_ = static_cast<wl_shm*>(wl_registry_bind(reg, name, &wl_shm_interface, 1));
  } else if (i == zwlr_layer_shell_v1_interface.name && version >= 3) {
    layerShell_ = static_cast<zwlr_layer_shell_v1*>(
        wl_registry_bind(reg, name, &zwlr_layer_shell_v1_interface, 3));
  } else if (i == zxdg_output_manager_v1_interface.name && version >= 2) {
    xdgOutputs_ = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(reg, name, &zxdg_output_manager_v1_interface, 2));
    for (auto& o : outputs_) watchOutput(*o);
  } else if (i == zwlr_foreign_toplevel_manager_v1_interface.name && version >= 2) {
    // Version 2 tells which windows are full-screen.
    toplevels_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        wl_registry_bind(reg, name, &zwlr_foreign_toplevel_manager_v1_interface, 2));
    zwlr_foreign_toplevel_manager_v1_add_listener(toplevels_, &kToplevels, this);
  } else if (i == wl_output_interface.name) {
    auto o = std::make_unique<Output>();
    o->owner = this;
    o->name = name;
    o->output = static_cast<wl_output*>(wl_registry_bind(reg, name, &wl_output_interface, 1));
    watchOutput(*o);
    outputs_.push_back(std::move(o));
  }
}

void Overlay::watchOutput(Output& o) {
  if (!xdgOutputs_ || o.xdg) return;
  o.xdg = zxdg_output_manager_v1_get_xdg_output(xdgOutputs_, o.output);
  zxdg_output_v1_add_listener(o.xdg, &kXdgOutput, &o);
}

void Overlay::globalRemove(uint32_t name) {
  auto it = std::find_if(outputs_.begin(), outputs_.end(),
                         [&](const auto& o) { return o->name == name; });
  if (it == outputs_.end()) return;
  bool wasOurs = it->get() == on_;
  if (wasOurs) unplace();
  for (auto& t : windows_) std::erase(t->outputs, (*it)->output);
  if ((*it)->xdg) zxdg_output_v1_destroy((*it)->xdg);
  wl_output_destroy((*it)->output);
  outputs_.erase(it);
  if (wasOurs) place();
}

void Overlay::toplevelClosed(Toplevel* t) {
  zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
  std::erase_if(windows_, [&](const auto& w) { return w.get() == t; });
  if (started_) dirty_ = true;
}

// The output a full-screen window is on, the focused one first.
Output* Overlay::showing() {
  const Toplevel* best = nullptr;
  for (auto& t : windows_)
    if (t->fullscreen && !t->outputs.empty() && (!best || (t->activated && !best->activated)))
      best = t.get();
  if (!best) return nullptr;
  for (auto& o : outputs_)
    if (o->output == best->outputs.front()) return o.get();
  return nullptr;
}

Output* Overlay::pick() {
  if (Output* o = showing()) return o;
  for (auto& o : outputs_)
    if (!wanted_.empty() && o->label == wanted_) return o.get();
  return outputs_.empty() ? nullptr : outputs_.front().get();
}

// A layer surface on the chosen output (none without outputs).
void Overlay::place() {
  on_ = pick();
  if (!on_) return;
  surface_ = wl_compositor_create_surface(compositor_);
  // Clicks and moves go to whatever is below.
  wl_region* none = wl_compositor_create_region(compositor_);
  wl_surface_set_input_region(surface_, none);
  wl_region_destroy(none);
  layer_ = zwlr_layer_shell_v1_get_layer_surface(
      layerShell_, surface_, on_->output, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "polanvik-laser");
  zwlr_layer_surface_v1_set_anchor(
      layer_, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                  ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
  // The whole output, panels included, and no room taken from other windows.
  zwlr_layer_surface_v1_set_exclusive_zone(layer_, -1);
  zwlr_layer_surface_v1_set_keyboard_interactivity(
      layer_, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
  zwlr_layer_surface_v1_add_listener(layer_, &kLayer, this);
  wl_surface_commit(surface_);
}

void Overlay::unplace() {
  if (frame_) wl_callback_destroy(frame_);
  frame_ = nullptr;
  freeBuffers();
  if (layer_) zwlr_layer_surface_v1_destroy(layer_);
  if (surface_) wl_surface_destroy(surface_);
  layer_ = nullptr;
  surface_ = nullptr;
  on_ = nullptr;
  configured_ = false;
  width_ = height_ = 0;
}

void Overlay::configure(uint32_t serial, uint32_t w, uint32_t h) {
  zwlr_layer_surface_v1_ack_configure(layer_, serial);
  if (static_cast<int>(w) != width_ || static_cast<int>(h) != height_ || !buffers_[0].buffer) {
    freeBuffers();
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
    if (!makeBuffers()) {
      std::fprintf(stderr, "laser overlay: no shared memory for a %dx%d buffer\n", width_, height_);
      std::exit(1);
    }
  }
  configured_ = true;
  fresh_ = true;
  dirty_ = true;
}

bool Overlay::makeBuffers() {
  if (width_ <= 0 || height_ <= 0) return true;
  std::size_t stride = static_cast<std::size_t>(width_) * 4;
  std::size_t one = stride * static_cast<std::size_t>(height_);
  poolSize_ = one * 2;
  int fd = memfd_create("polanvik-laser", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(poolSize_)) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  pool_ = mmap(nullptr, poolSize_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pool_ == MAP_FAILED) {
    pool_ = nullptr;
    close(fd);
    return false;
  }
  wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<int32_t>(poolSize_));
  for (int i = 0; i < 2; ++i) {
    Buffer& b = buffers_[i];
    b.pixels = reinterpret_cast<uint32_t*>(static_cast<char*>(pool_) + one * i);
    b.buffer = wl_shm_pool_create_buffer(pool, static_cast<int32_t>(one * i), width_, height_,
                                         static_cast<int32_t>(stride), WL_SHM_FORMAT_ARGB8888);
    wl_buffer_add_listener(b.buffer, &kBuffer, &b);
    b.busy = false;
    b.drawn = {};
  }
  wl_shm_pool_destroy(pool);
  close(fd);
  // The memory starts zeroed: fully transparent.
  return true;
}

void Overlay::freeBuffers() {
  for (Buffer& b : buffers_) {
    if (b.buffer) wl_buffer_destroy(b.buffer);
    b = {};
  }
  if (pool_) munmap(pool_, poolSize_);
  pool_ = nullptr;
  poolSize_ = 0;
}

// Where the dot is on the output; empty when hidden. Fractions are not
// clamped: a dot past the edge is partly or wholly cut off.
Box Overlay::dotBox() const {
  if (!visible_) return {};
  double cx = normX_ * width_, cy = normY_ * height_;
  if (!std::isfinite(cx) || !std::isfinite(cy)) return {};
  double limit = 4.0 * (width_ + height_ + kDotSize);
  cx = std::clamp(cx, -limit, limit);
  cy = std::clamp(cy, -limit, limit);
  Box b{static_cast<int>(std::lround(cx)) - kDotSize / 2,
        static_cast<int>(std::lround(cy)) - kDotSize / 2, kDotSize, kDotSize};
  return clip(b, width_, height_);
}

// Clears what `b` held and draws the dot into `box` (premultiplied ARGB).
void Overlay::paint(Buffer& b, Box box) {
  auto row = [&](int y) { return b.pixels + static_cast<std::size_t>(y) * width_; };
  for (int y = b.drawn.y; y < b.drawn.y + b.drawn.h; ++y)
    std::fill(row(y) + b.drawn.x, row(y) + b.drawn.x + b.drawn.w, 0u);
  b.drawn = box;
  if (box.empty()) return;
  double cx = std::lround(normX_ * width_), cy = std::lround(normY_ * height_);
  for (int y = box.y; y < box.y + box.h; ++y) {
    uint32_t* px = row(y);
    for (int x = box.x; x < box.x + box.w; ++x) {
      double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      // Laid over one another, each disc's edge smoothed over one pixel.
      double a = 0, r = 0, g = 0, bl = 0;
      for (const Ring& ring : kRings) {
        double cover = std::clamp(ring.radius - d + 0.5, 0.0, 1.0) * ring.alpha;
        a = cover + a * (1 - cover);
        r = color_.r * cover + r * (1 - cover);
        g = color_.g * cover + g * (1 - cover);
        bl = color_.b * cover + bl * (1 - cover);
      }
      auto byte = [](double v) { return static_cast<uint32_t>(std::lround(v * 255)); };
      px[x] = byte(a) << 24 | byte(r) << 16 | byte(g) << 8 | byte(bl);
    }
  }
}

void Overlay::Start() {
  started_ = true;
  place();
}

void Overlay::Apply(const Command& cmd, int64_t readAt) {
  switch (cmd.op) {
    case Op::Place:
      normX_ = cmd.x;
      normY_ = cmd.y;
      visible_ = true;
      break;
    case Op::Hide:
      visible_ = false;
      break;
    case Op::Color:
      color_ = rgbOf(cmd.color);
      break;
    case Op::Window:  // an X window: nothing to follow here
    case Op::Ignore:
    case Op::Quit:
      return;
  }
  if (!dirty_ || firstUnshown_ == 0) firstUnshown_ = readAt;
  dirty_ = true;
}

void Overlay::Sync() {
  if (!dirty_) return;
  // A slide show gone full-screen elsewhere, or an output asked for by name
  // that has appeared since: move there.
  if (started_ && on_ && pick() != on_) {
    unplace();
    place();
  }
  if (started_ && !on_) place();
  if (!configured_ || frame_) return;  // the next frame callback brings us back
  Buffer* b = !buffers_[0].busy ? &buffers_[0] : !buffers_[1].busy ? &buffers_[1] : nullptr;
  if (!b) return;  // a release brings us back
  int64_t start = trace_ ? nowNs() : 0;
  dirty_ = false;
  // What changed since the last frame: that frame's dot (in the other
  // buffer) and the new one; everything on the first frame of a surface.
  Box shown = (b == &buffers_[0] ? buffers_[1] : buffers_[0]).drawn;
  Box now = dotBox();
  paint(*b, now);
  wl_surface_attach(surface_, b->buffer, 0, 0);
  if (fresh_) {
    wl_surface_damage(surface_, 0, 0, width_, height_);
    fresh_ = false;
  }
  for (Box d : {shown, now})
    if (!d.empty()) wl_surface_damage(surface_, d.x, d.y, d.w, d.h);
  frame_ = wl_surface_frame(surface_);
  wl_callback_add_listener(frame_, &kFrame, this);
  wl_surface_commit(surface_);
  b->busy = true;
  if (trace_ && firstUnshown_ != 0)
    std::fprintf(stderr, "frame %lld %lld %lld\n", static_cast<long long>(firstUnshown_),
                 static_cast<long long>(start), static_cast<long long>(nowNs()));
  firstUnshown_ = 0;
}

// Handles every complete line; returns false once "quit" was read.
bool handleLines(LineSplitter& lines, Overlay& overlay, bool atEnd, int64_t readAt) {
  for (;;) {
    auto line = atEnd ? lines.Rest() : lines.Next();
    if (!line) return true;
    Command cmd = ParseLine(*line);
    if (cmd.op == Op::Quit) return false;
    overlay.Apply(cmd, readAt);
  }
}

// Draws what standard input asks for until "quit" or the end of input (0),
// or until the compositor goes (1).
int serve(Overlay& overlay) {
  wl_display* dpy = overlay.display();
  overlay.Start();
  LineSplitter lines;
  char buf[256];
  for (;;) {
    overlay.Sync();
    while (wl_display_prepare_read(dpy) != 0)
      if (wl_display_dispatch_pending(dpy) < 0) return 1;
    if (wl_display_flush(dpy) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(dpy);
      break;
    }
    pollfd fds[2] = {{wl_display_get_fd(dpy), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      wl_display_cancel_read(dpy);
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents) {
      if (wl_display_read_events(dpy) < 0) break;
    } else {
      wl_display_cancel_read(dpy);
    }
    if (wl_display_dispatch_pending(dpy) < 0) break;
    if (fds[1].revents == 0) continue;
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    bool atEnd = n <= 0;
    if (n > 0) lines.Feed({buf, static_cast<std::size_t>(n)});
    if (!handleLines(lines, overlay, atEnd, nowNs()) || atEnd) return 0;
  }
  std::fprintf(stderr, "the Wayland compositor has gone\n");
  return 1;
}

int run(bool checkOnly, bool trace) {
  Overlay overlay(trace);
  if (!overlay.Connect()) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    std::fprintf(stderr, "cannot connect to the Wayland display \"%s\"\n",
                 name && *name ? name : "wayland-0");
    return 1;
  }
  if (std::string why = overlay.Missing(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  if (checkOnly) return 0;
  return serve(overlay);
}

}  // namespace
}  // namespace polanvik::overlay_program

int main(int argc, char** argv) {
  bool checkOnly = false, trace = false;
  for (int i = 1; i < argc; ++i) {
    checkOnly |= std::strcmp(argv[i], "--check") == 0;
    trace |= std::strcmp(argv[i], "--trace") == 0;
  }
  return polanvik::overlay_program::run(checkOnly, trace);
}
