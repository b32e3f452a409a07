// The screen-capture binding of a build for a system without a screen-capture
// framework, which Linux is. The call-audio gate already answers "unsupported" where
// there is no system version program, so this is reached only on a system that has
// one; it then refuses the first request as the framework would refuse access. A test
// build may choose the synthetic source instead.
#include "platform/screen_capture.h"
#include "platform/synthetic_capture.h"

namespace pellany::platform {
namespace {

constexpr const char* kNoFramework = "this system has no screen-capture framework";

class UnavailableScreenCapture final : public ScreenCapture {
  public:
    Result<std::shared_ptr<ShareableContent>> shareable_content(bool, bool) override {
        return fail(kNoFramework);
    }
    Result<std::shared_ptr<ContentFilter>> display_filter(
        const std::shared_ptr<Display>&) override {
        return fail(kNoFramework);
    }
    Result<std::shared_ptr<ContentFilter>> applications_filter(
        const std::shared_ptr<Display>&,
        const std::vector<std::shared_ptr<RunningApplication>>&) override {
        return fail(kNoFramework);
    }
    std::shared_ptr<StreamConfiguration> new_configuration() override {
        return std::make_shared<KeptConfiguration>();
    }
    Result<std::shared_ptr<CaptureStream>> create_stream(
        const std::shared_ptr<ContentFilter>&,
        const std::shared_ptr<StreamConfiguration>&) override {
        return fail(kNoFramework);
    }
};

}  // namespace

ScreenCapture& system_screen_capture() {
#ifdef PELLANY_SYNTHETIC_CAPTURE
    return synthetic_screen_capture();
#else
    static UnavailableScreenCapture binding;
    return binding;
#endif
}

}  // namespace pellany::platform
