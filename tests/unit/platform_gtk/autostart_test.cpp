/*
 * Tests the GTK autostart support. desktop_exec_quote is checked against expected Exec values.
 * XdgAutostart runs against a fresh temporary folder set as XDG_CONFIG_HOME, where enable writes
 * autostart/<id>.desktop, disable removes it and is_enabled reads it back.
 */
#include "platform/gtk/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/gtk/desktop_entry.h"

namespace pellany::platform::gtk {
namespace {

namespace fs = std::filesystem;

TEST(DesktopExecQuote, QuotesWhatTheExecKeyReserves) {
    // A plain path passes unchanged, and a space puts the whole path in double quotes. A % is
    // doubled without quoting, while $ and backslash force quotes and are escaped at both levels.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/pellany-desktop", "/usr/bin/pellany-desktop"},
        {"/opt/My Apps/pellany", "\"/opt/My Apps/pellany\""},
        {"/opt/100%/pellany", "/opt/100%%/pellany"},
        // In quotes `$` gets a backslash, which the string level doubles.
        {"/opt/$x/p", "\"/opt/\\\\$x/p\""},
        {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
        // A line break would end the entry's line: the string level writes it as \n.
        {"/opt/a\nExec=x", "\"/opt/a\\nExec=x\""},
    };
    for (const auto& [path, quoted] : cases) {
        EXPECT_EQ(desktop_exec_quote(path), quoted) << path;
    }
}

class XdgAutostartTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the pattern is passed as a writable buffer and
        // the result names the created folder.
        std::string pattern = (fs::temp_directory_path() / "pellany-autostart-XXXXXX").string();
        m_config = ::mkdtemp(pattern.data());
        ::setenv("XDG_CONFIG_HOME", m_config.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(m_config);
    }
    [[nodiscard]] std::string entry() const {
        return m_config + "/autostart/ai.pellany.test.desktop";
    }

    std::string m_config;
    // Built with the fixture, before SetUp sets XDG_CONFIG_HOME. The tests therefore rely on the
    // folder being looked up when each method is called.
    XdgAutostart m_autostart{"ai.pellany.test", "Pellany", "/opt/Pellany App/pellany", {}};
};

TEST_F(XdgAutostartTest, EnableWritesAnEntryThatDisableRemoves) {
    // value_or(true) makes an error fail this check rather than pass as disabled.
    EXPECT_EQ(m_autostart.is_enabled().value_or(true), false);
    ASSERT_TRUE(m_autostart.enable().has_value());
    EXPECT_EQ(m_autostart.is_enabled().value_or(false), true);

    std::stringstream text;
    text << std::ifstream(entry()).rdbuf();
    EXPECT_NE(text.str().find("Exec=\"/opt/Pellany App/pellany\"\n"), std::string::npos)
        << text.str();
    EXPECT_TRUE(text.str().starts_with("[Desktop Entry]\nType=Application\n"));

    ASSERT_TRUE(m_autostart.disable().has_value());
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(m_autostart.is_enabled().value_or(true), false);
    EXPECT_TRUE(m_autostart.disable().has_value());  // disabling twice is fine
}

TEST_F(XdgAutostartTest, AnEntrySwitchedOffCountsAsDisabled) {
    fs::create_directories(fs::path(entry()).parent_path());
    std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n";
    EXPECT_EQ(m_autostart.is_enabled().value_or(true), false);
}

TEST_F(XdgAutostartTest, EnableReportsADirectoryItCannotCreate) {
    // A regular file named autostart stands where the directory must go, so enable fails and its
    // message must name that part of the path.
    std::ofstream(m_config + "/autostart") << "a file where the directory belongs";
    auto enabled = m_autostart.enable();
    ASSERT_FALSE(enabled.has_value());
    EXPECT_NE(enabled.error().message.find("autostart"), std::string::npos);
}

}  // namespace
}  // namespace pellany::platform::gtk
