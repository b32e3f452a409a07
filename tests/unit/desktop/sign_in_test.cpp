/*
 * Checks the browser sign-in flow. begin_browser_sign_in draws a PKCE verifier and a state token,
 * keeps them in the PendingSignIn slot and opens the desktop page with the challenge and state.
 * complete_sign_in accepts a deep link only when its state matches within the pending limit; it
 * then moves the code and verifier into the ReadyHandoff slot and shows the hand-off page in the
 * main window. take_handoff gives that record out once, within its own limit. Both slots are
 * PoisonableMutex values registered as managed state, and several tests poison them to pin what
 * each step does then.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "support/fake_platform.h"

namespace pellany::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakePlatform;
using testing::FatalCalled;
using ::testing::IsEmpty;

// Each link that completes nothing logs exactly this line. Tests read its absence as a completed
// link.
const std::string kStrayLine = "stderr: pellany-desktop: " + std::string(kStraySignIn);
// A code that passes the auth-link rules.
const std::string kCode(43, 'C');

// This gives the same absolute URL the fakes log for pages on the production origin.
std::string web(std::string_view path) {
    return join_path(production_origin(), path).href();
}

// Leaves `mutex` poisoned, as a holder that threw would.
template <class T>
void poison(base::PoisonableMutex<T>& mutex) {
    // The guard is destroyed while the exception unwinds. The assertion below checks that this
    // left the mutex poisoned.
    try {
        auto guard = mutex.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(mutex.is_poisoned());
}

class SignInTest : public ::testing::Test {
  protected:
    // platform is declared before app, so it exists when make_app runs. The body registers both
    // slots and discards the registration results, then builds the main and quick windows and
    // clears the log.
    SignInTest() : app(platform.make_app(FakePlatform::WithUpdater::No)) {
        static_cast<void>(app.state().register_value(pending_ptr));
        static_cast<void>(app.state().register_value(ready_ptr));
        EXPECT_TRUE(create_main_window(app, production_origin()).has_value());
        EXPECT_TRUE(open_quick_window(app) != nullptr);
        platform.clear_log();
    }

    // Begins a sign-in and gives back the URL the browser was asked to open.
    std::string begin() {
        auto begun = begin_browser_sign_in(app, pending());
        EXPECT_TRUE(begun.has_value()) << begun.error();
        auto opened = platform.log_of("open url ");
        EXPECT_FALSE(opened.empty());
        // 9 is the length of "open url ", so what remains is the URL itself.
        return opened.empty() ? std::string() : opened.back().substr(9);
    }

    // The state carried by the URL of the last sign-in begun.
    static std::string state_of(const std::string& url) {
        const auto at = url.find("&state=");
        // 7 is the length of "&state=". The state is taken to the end, so it must be the last
        // parameter, as the begin test checks.
        return at == std::string::npos ? std::string() : url.substr(at + 7);
    }

    PendingSignIn& pending() { return *pending_ptr; }
    ReadyHandoff& ready() { return *ready_ptr; }

    FakePlatform platform;
    testing::FakeApp& app;
    // Default member initialisers run before the constructor body, so both pointers are set when
    // they are registered.
    std::shared_ptr<PendingSignIn> pending_ptr = std::make_shared<PendingSignIn>();
    std::shared_ptr<ReadyHandoff> ready_ptr = std::make_shared<ReadyHandoff>();
};

// RFC 7636 Appendix B: the verifier and the S256 challenge of its worked example.
TEST(PkceChallenge, MatchesTheRfcExample) {
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(IsToken, CountsBytesAndAllowsOnlyTheUrlSafeAlphabet) {
    struct Case {
        std::string text;
        std::size_t min;
        std::size_t max;
        bool expected;
    };
    const Case cases[] = {
        {std::string(43, 'a'), 43, 43, true},
        {std::string(42, 'a'), 43, 43, false},
        {std::string(44, 'a'), 43, 43, false},
        {std::string(16, 'Z'), 16, 64, true},
        {std::string(64, '9'), 16, 64, true},
        {std::string(15, 'a'), 16, 64, false},
        {std::string(65, 'a'), 16, 64, false},
        {"AZaz09-_AZaz09-_", 16, 64, true},
        {"aaaaaaaaaaaaaaa+", 16, 64, false},
        {"aaaaaaaaaaaaaaa/", 16, 64, false},
        {"aaaaaaaaaaaaaaa=", 16, 64, false},
        {"aaaaaaaaaaaaaaa.", 16, 64, false},
        {"aaaaaaaaaaaaaa\xC3\xA9", 16, 64, false},
        {std::string(16, '\0'), 16, 64, false},
        {"", 0, 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_token(c.text, c.min, c.max), c.expected) << c.text;
    }
    // A 43-byte code with a 22-byte state passes. A 44-byte code or a 65-byte state is refused.
    EXPECT_TRUE(passes_auth_link_rules(std::string(43, 'x'), std::string(22, 'y')));
    EXPECT_FALSE(passes_auth_link_rules(std::string(44, 'x'), std::string(22, 'y')));
    EXPECT_FALSE(passes_auth_link_rules(std::string(43, 'x'), std::string(65, 'y')));
}

// Counts the requests made of it and fails the one given.
class CountingEntropy final : public platform::EntropySource {
  public:
    // failing is a 1-based request number. SIZE_MAX is not reached in these tests.
    explicit CountingEntropy(std::size_t failing = SIZE_MAX) : m_failing(failing) {}
    [[nodiscard]] platform::Result<void> fill(std::span<std::byte> out) override {
        // The size is recorded before the failure check, so the failing request is counted too.
        sizes.push_back(out.size());
        if (sizes.size() == m_failing) {
            return platform::fail("getentropy failed");
        }
        // All-ones bytes make the encoded text predictable: every full 6-bit group is 63.
        std::ranges::fill(out, std::byte{0xff});
        return {};
    }
    std::vector<std::size_t> sizes;

  private:
    std::size_t m_failing;
};

TEST(RandomToken, DrawsInStepsOfAtMost256BytesAndFailsAsAWhole) {
    CountingEntropy entropy;
    // 32 bytes are 256 bits: 42 full groups of ones give '_', the 4 left-over bits padded with
    // zeros give 111100 = 60 = '8'. That is 43 characters with no '=' padding.
    EXPECT_EQ(random_token(entropy, 32), std::string(42, '_') + "8");
    // 16 bytes are 128 bits, which need 22 six-bit characters.
    EXPECT_EQ(random_token(entropy, 16)->size(), 22u);
    // 600 bytes are 4800 bits, exactly 800 characters. They are drawn as 256 + 256 + 88, after the
    // single requests of 32 and 16.
    EXPECT_EQ(random_token(entropy, 600)->size(), 800u);
    EXPECT_THAT(entropy.sizes, ElementsAre(32, 16, 256, 256, 88));

    CountingEntropy failing_second(2);
    // The second request fails, so the whole token is nullopt and no third request is made.
    EXPECT_EQ(random_token(failing_second, 600), std::nullopt);
    EXPECT_THAT(failing_second.sizes, ElementsAre(256, 256));
}

TEST_F(SignInTest, BeginOpensTheDesktopPageWithTheChallengeOfTheVerifierTakenLater) {
    const std::string url = begin();
    const std::string prefix = web("/app/desktop") + "?challenge=";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    // The challenge is 43 characters, the length of 32 encoded bytes. The state is 22 characters,
    // the length of 16 bytes.
    const std::string challenge = url.substr(prefix.size(), 43);
    const std::string state = state_of(url);
    EXPECT_EQ(url, prefix + challenge + "&state=" + state);
    EXPECT_TRUE(is_token(challenge, 43, 43));
    EXPECT_TRUE(is_token(state, 22, 22));

    complete_sign_in(app, kCode, state);
    auto handoff = take_handoff(app, ready());
    ASSERT_TRUE(handoff.has_value());
    EXPECT_EQ(handoff->code, kCode);
    EXPECT_TRUE(is_token(handoff->verifier, 43, 43));
    // Recomputing the challenge from the verifier handed out later ties the hand-off to this
    // begin.
    EXPECT_EQ(pkce_challenge(handoff->verifier), challenge);
}

TEST_F(SignInTest, CompletingShowsTheHandoffPageInTheMainWindowOnly) {
    const std::string state = state_of(begin());
    platform.clear_log();
    complete_sign_in(app, kCode, state);
    EXPECT_THAT(platform.log(),
                ElementsAre("window main: navigate " + web("/desktop/handoff"),
                            "window main: unminimize", "window main: show", "window main: focus"));
    // Completion empties the pending slot. value() assumes the lock is not poisoned.
    EXPECT_FALSE(pending().slot.lock().value()->has_value());
}

// The pending sign-in's limit, measured from begin, and the hand-off's, measured from
// the link: both inclusive, and a refusal leaves the pending sign-in in place.
TEST_F(SignInTest, LimitsAreInclusiveOnTheMonotonicClock) {
    // link_after is measured from begin (limit 600 s) and take_after from the link (limit 120 s).
    // Hitting a limit exactly still succeeds; one nanosecond over is refused.
    struct Case {
        platform::Clock::Duration link_after;
        platform::Clock::Duration take_after;
        bool completes;
        bool taken;
    };
    const Case cases[] = {
        {600s, 120s, true, true},
        {600s, 120s + 1ns, true, false},
        {600s + 1ns, 0s, false, false},
        {0s, 0s, true, true},
    };
    for (const auto& c : cases) {
        // Each case begins afresh, so earlier advances do not count against it. The new begin
        // replaces any sign-in a refused case left pending.
        const std::string state = state_of(begin());
        platform.clock().advance(c.link_after);
        platform.clear_log();
        complete_sign_in(app, kCode, state);
        // A completed link logs no stray line, and a refused one leaves the sign-in pending.
        EXPECT_EQ(platform.log_of(kStrayLine).empty(), c.completes);
        EXPECT_EQ(pending().slot.lock().value()->has_value(), !c.completes);
        platform.clock().advance(c.take_after);
        EXPECT_EQ(take_handoff(app, ready()).has_value(), c.taken);
        // Whatever the first take found is gone.
        EXPECT_EQ(take_handoff(app, ready()), std::nullopt);
    }
}

TEST_F(SignInTest, LinksThatCompleteNothingLeaveThePendingSignIn) {
    // No sign-in begun.
    complete_sign_in(app, kCode, std::string(22, 'A'));
    EXPECT_THAT(platform.log(), ElementsAre(kStrayLine));

    const std::string state = state_of(begin());
    std::string last_differs = state;
    // Only the last character differs, then only the first. The loop also tries a longer state, a
    // 21-byte one and one of all 'A'.
    last_differs.back() = last_differs.back() == 'A' ? 'B' : 'A';
    std::string first_differs = state;
    first_differs.front() = first_differs.front() == 'A' ? 'B' : 'A';
    for (const std::string& wrong : {last_differs, first_differs, state + "A", state.substr(0, 21),
                                     std::string(state.size(), 'A')}) {
        platform.clear_log();
        complete_sign_in(app, kCode, wrong);
        EXPECT_THAT(platform.log(), ElementsAre(kStrayLine)) << wrong;
    }
    // The right link still completes, once: sent again it is a stray.
    platform.clock().advance(599s);
    platform.clear_log();
    complete_sign_in(app, kCode, state);
    EXPECT_TRUE(platform.log_of(kStrayLine).empty());
    complete_sign_in(app, kCode, state);
    EXPECT_EQ(platform.log_of(kStrayLine).size(), 1u);
    EXPECT_EQ(take_handoff(app, ready())->code, kCode);
}

TEST_F(SignInTest, ASecondBeginReplacesTheFirst) {
    const std::string first = state_of(begin());
    const std::string second = state_of(begin());
    // Each begin draws a fresh state, and only the newest one is pending.
    ASSERT_NE(first, second);
    platform.clear_log();
    complete_sign_in(app, kCode, first);
    EXPECT_THAT(platform.log(), ElementsAre(kStrayLine));
    complete_sign_in(app, kCode, second);
    EXPECT_TRUE(take_handoff(app, ready()).has_value());
}

TEST_F(SignInTest, TheLaterOfTwoCompletedSignInsIsTaken) {
    // The second completion's record replaces the first in ReadyHandoff.
    complete_sign_in(app, std::string(43, '1'), state_of(begin()));
    complete_sign_in(app, std::string(43, '2'), state_of(begin()));
    EXPECT_EQ(take_handoff(app, ready())->code, std::string(43, '2'));
    EXPECT_EQ(take_handoff(app, ready()), std::nullopt);
}

TEST_F(SignInTest, FailingEntropyAnswersNoRandomnessAndKeepsTheEarlierSignIn) {
    const std::string state = state_of(begin());
    // Both draws are requested before either result is checked, so the log shows two. No browser
    // opens, and the earlier sign-in stays pending.
    platform.fail("entropy");
    platform.clear_log();
    auto begun = begin_browser_sign_in(app, pending());
    EXPECT_EQ(begun, std::unexpected(std::string("no randomness")));
    // Both tokens were asked for before either was tested; no browser opened.
    EXPECT_THAT(platform.log(), ElementsAre("entropy", "entropy"));
    platform.succeed("entropy");
    complete_sign_in(app, kCode, state);
    EXPECT_TRUE(take_handoff(app, ready()).has_value());
}

TEST_F(SignInTest, ABrowserThatDoesNotOpenLeavesTheSignInPending) {
    // The browser failure is reported on stderr, but begin still succeeds and the sign-in stays
    // pending, so the link below completes it.
    platform.fail("open url", "no handler");
    const std::string url = begin();
    EXPECT_EQ(platform.log_of("stderr: ").back(),
              "stderr: pellany-desktop: could not open the browser: no handler");
    complete_sign_in(app, kCode, state_of(url));
    EXPECT_TRUE(take_handoff(app, ready()).has_value());
}

TEST_F(SignInTest, PoisonedPendingSlotAtBeginAnswersBusyAndOpensNothing) {
    const std::string state = state_of(begin());
    // At begin, a poisoned pending slot answers "busy" and opens nothing. The earlier state stays
    // stored in the slot.
    poison(pending().slot);
    platform.clear_log();
    EXPECT_EQ(begin_browser_sign_in(app, pending()), std::unexpected(std::string("busy")));
    EXPECT_TRUE(platform.log_of("open url").empty());
    auto kept = pending().slot.lock();
    ASSERT_FALSE(kept.has_value());
    // into_guard recovers the guard from the poisoned-lock error so the stored state can be read.
    EXPECT_EQ((*std::move(kept.error()).into_guard())->state, state);
}

TEST_F(SignInTest, PoisonedPendingSlotAtALinkDoesNothingAtAll) {
    const std::string state = state_of(begin());
    poison(pending().slot);
    platform.clear_log();
    // At a link, a poisoned pending slot produces no stray line, no navigation and no hand-off.
    complete_sign_in(app, kCode, state);
    EXPECT_THAT(platform.log(), IsEmpty());
    EXPECT_EQ(take_handoff(app, ready()), std::nullopt);
}

TEST_F(SignInTest, PoisonedHandoffSlotAtALinkConsumesTheSignInAndStillShowsTheMainWindow) {
    const std::string state = state_of(begin());
    // The pending sign-in is consumed and the main window still navigates, but the poisoned
    // hand-off slot is left empty.
    poison(ready().slot);
    platform.clear_log();
    complete_sign_in(app, kCode, state);
    EXPECT_THAT(platform.log_of("window main: navigate"),
                ElementsAre("window main: navigate " + web("/desktop/handoff")));
    EXPECT_FALSE(pending().slot.lock().value()->has_value());
    auto slot = ready().slot.lock();
    ASSERT_FALSE(slot.has_value());
    EXPECT_FALSE(std::move(slot.error()).into_guard()->has_value());
}

TEST_F(SignInTest, PoisonedHandoffSlotAtTakeAnswersNullAndKeepsTheRecord) {
    complete_sign_in(app, kCode, state_of(begin()));
    poison(ready().slot);
    // A poisoned slot at take answers nullopt and leaves the record in place.
    EXPECT_EQ(take_handoff(app, ready()), std::nullopt);
    auto slot = ready().slot.lock();
    ASSERT_FALSE(slot.has_value());
    EXPECT_EQ((*std::move(slot.error()).into_guard())->code, kCode);
}

TEST(CompleteSignIn, SlotsThatWereNeverRegisteredAreFatal) {
    FakePlatform platform;
    auto& app = platform.make_app(FakePlatform::WithUpdater::No);
    // With neither slot registered the call is fatal. The fake's fatal handler throws FatalCalled.
    EXPECT_THROW(complete_sign_in(app, kCode, std::string(22, 'A')), FatalCalled);
}

TEST(OpenInBrowser, HandsTheWholeTextToTheOpenerAndReportsItsFailure) {
    FakePlatform platform;
    auto& app = platform.make_app(FakePlatform::WithUpdater::No);
    // The text reaches the opener unchanged, not only http(s) links. A failure is written to
    // stderr, not returned.
    open_in_browser(app, "mailto:someone@example.com?subject=hi");
    platform.fail("open url", "no default handler");
    open_in_browser(app, "https://example.com/");
    EXPECT_THAT(platform.log(), ElementsAre("open url mailto:someone@example.com?subject=hi",
                                            "open url https://example.com/",
                                            "stderr: pellany-desktop: could not open the browser: "
                                            "no default handler"));
}

}  // namespace
}  // namespace pellany::desktop
