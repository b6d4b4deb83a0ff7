// The setup page as served: self-contained valid UTF-8 with every element and
// text the script and the user rely on, and the web-client address written in
// so that no value of it can leave its script string.
#include "setup/setup_page.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "setup_fixture.hpp"

namespace zentra::setup::testing {
namespace {

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

class SetupPageTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1); }
  TempDir dir_;
};

TEST_F(SetupPageTest, ServedAsOneSelfContainedUtf8DocumentWithTheWebClientAddress) {
  base::Settings settings = unreachable_settings();
  settings.web_client_url = "https://app.example.test";
  RunningServer server(dir_.path(), {}, settings);
  const Exchange first = send_request(server.port(), "GET / HTTP/1.1\r\n\r\n");
  const Exchange second = send_request(server.port(), "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(
      first.reply.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"));
  EXPECT_EQ(first.reply, second.reply);

  const std::string page = body_of(first.reply);
  EXPECT_TRUE(base::is_utf8(page));
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(count(page, R"(var WEB_CLIENT_URL = "https://app.example.test";)"), 1u);

  // Nothing is loaded from anywhere: no reference attribute, style import or
  // address other than the web client's (which is only shown as text), and
  // every request of the script goes to the page's own origin.
  const std::string folded = lower(page);
  for (std::string_view reference : {"src=", "href=", "url(", "@import", "<link", "<img", "<iframe",
                                     "<object", "<embed", "<base", "action=", "srcset", "xlink"}) {
    EXPECT_EQ(count(folded, reference), 0u) << reference;
  }
  EXPECT_EQ(count(page, "://"), 1u);
  EXPECT_EQ(count(page, "fetch("), count(page, "fetch('/"));
  EXPECT_EQ(count(page, "fetch('/"), 4u);  // status, sign-in start, enable, unregister
}

TEST_F(SetupPageTest, HoldsTheDocumentHeadElementsAndTexts) {
  const std::string page = setup_page("https://app.example.test");
  const std::string_view parts[] = {
      // head
      R"(<html lang="zh-CN">)",
      R"(<meta charset="utf-8">)",
      R"(<meta name="viewport" content="width=device-width,initial-scale=1">)",
      "<title>Orvix Remote 被控端主机设置</title>",
      // what the script and the tests find by id and class
      R"(<div class="wrap">)",
      "<h1>Orvix Remote 轻量被控端</h1>",
      "<p>仅用于共享当前电脑供您的 Orvix 账号远程控制，自动随系统开机后台运行。</p>",
      R"(<div id="status">加载状态中...</div>)",
      R"(<div id="auth-box"></div>)",
      R"(<div id="form-box" style="display:none">)",
      ">主机名称</label>",
      R"(<input type="text" id="hostName" value="">)",
      ">连接 PIN（6\u201312 位数字，仅保存在本机加密存储）</label>",
      R"(<input type="password" id="pin" inputmode="numeric" placeholder="例如 )",
      R"(<input type="checkbox" id="autoStart" checked> 开机自动启动（后台运行）</label>)",
      R"(<div class="row">)",
      R"(id="btn-enable">启用并共享此主机</button>)",
      R"(id="btn-unreg" class="ghost" style="display:none">停止共享</button>)",
      R"(<div id="msg"></div>)",
      // what the script writes
      "'btn-sso'",
      "'使用 Orvix SSO 登录'",
      "'已启用共享'",
      "' 主机 ID: '",
      "' · 信令: '",
      "' · EasyTier: '",
      "' · 开机自启: '",
      "'尚未启用远程共享'",
      "'已登录 Orvix 账号：'",
      "'disconnected'",
      "'stopped'",
      "'正在注册主机并启用共享...'",
      "'已启用！现在可以关闭此页，并在 '",
      "' 中连接此主机。'",
      "'启用失败'",
      "'已停止共享并关闭开机自启。'",
      "'停止共享失败'",
      "'/api/status'",
      "'/auth/start'",
      "'/api/enable'",
      "'/api/unregister'",
  };
  for (std::string_view part : parts) {
    EXPECT_EQ(count(page, part), 1u) << part;
  }
  // The page's own script element is the only one.
  EXPECT_EQ(count(page, "<script>"), 1u);
  EXPECT_EQ(count(page, "</script>"), 1u);
}

TEST_F(SetupPageTest, TheWebClientAddressStaysOneScriptString) {
  struct Case {
    std::string_view address;
    std::string_view written;
  };
  const Case cases[] = {
      {"https://app.orvix.example", R"("https://app.orvix.example")"},
      {"https://x/</script><script>alert(1)</script>",
       R"("https://x/\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
      {"x&y<!--", R"("x\u0026y\u003c!--")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"line\nbreak\x01", R"("line\nbreak\u0001")"},
      {"para\u2028graph\u2029", R"("para\u2028graph\u2029")"},
      {"bad\xFF", "\"bad\uFFFD\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    const std::string page = setup_page(c.address);
    EXPECT_TRUE(base::is_utf8(page)) << c.address;
    EXPECT_EQ(count(page, "var WEB_CLIENT_URL = " + std::string(c.written) + ";"), 1u) << c.address;
    EXPECT_EQ(count(page, "</script>"), 1u) << c.address;
    EXPECT_EQ(count(page, "@ZENTRA_WEB_CLIENT_URL@"), 0u) << c.address;
  }
}

}  // namespace
}  // namespace zentra::setup::testing
