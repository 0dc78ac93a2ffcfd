// The frame steps of the compositor thread between the optics and the draw: until the arrange gesture and the
// overlays are there, no overlay is drawn and the pointer record says "no gesture".
#include "render/frame_loop.hpp"

namespace quon_app_lib::render::imp {
namespace {

class PlainSteps final : public FrameSteps {
 public:
  FrameInput before_draw(const FrameView&) override { return {}; }
  bool after_draw(const FrameView&, const quon_render::engine::FrameOut&) override { return false; }
};

}  // namespace

std::unique_ptr<FrameSteps> make_frame_steps(const AppHandle&, bool) { return std::make_unique<PlainSteps>(); }

}  // namespace quon_app_lib::render::imp
