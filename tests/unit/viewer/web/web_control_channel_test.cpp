#include "viewer/web/web_control_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>

#include "unit/viewer/web/web_fakes.hpp"

namespace zentra::viewer {
namespace {

using testing::drive;
using testing::FakeDataChannel;
using Kind = ControlFrameError::Kind;

proto::Envelope ping(std::uint64_t nonce) {
  return proto::Envelope{proto::Ping{nonce, 0}};
}

TEST(DecodeControlFrame, AcceptsExactlyOneFrame) {
  const base::Bytes ping_frame = proto::encode_frame(ping(7));
  base::Bytes two = ping_frame;
  two.insert(two.end(), ping_frame.begin(), ping_frame.end());
  base::Bytes with_zero = ping_frame;
  with_zero.push_back(0);
  const base::Bytes nine_continuations(9, 0x80);
  const base::Bytes ten_continuations(10, 0x80);
  const base::Bytes too_large = {0x81, 0x80, 0x80, 0x04};
  const base::Bytes short_body = {0x05, 0x01, 0x02};

  const struct {
    const char* name;
    base::Bytes message;
    std::optional<Kind> error;
    const char* text;
  } cases[] = {
      {"one frame", ping_frame, std::nullopt, ""},
      {"single zero byte: empty envelope", {0x00}, std::nullopt, ""},
      {"empty message", {}, Kind::incomplete, "incomplete control frame"},
      {"prefix only", {0x03}, Kind::incomplete, "incomplete control frame"},
      {"body shorter than announced", short_body, Kind::incomplete, "incomplete control frame"},
      {"nine continuation bytes", nine_continuations, Kind::incomplete, "incomplete control frame"},
      {"two frames", two, Kind::trailing, "unexpected trailing data"},
      {"frame then zero", with_zero, Kind::trailing, "unexpected trailing data"},
      {"ten continuation bytes", ten_continuations, Kind::framing, "malformed length prefix"},
      {"announced above the limit", too_large, Kind::framing,
       "frame of 8388609 bytes exceeds the 8388608-byte limit"},
  };
  for (const auto& c : cases) {
    auto got = decode_control_frame(c.message);
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), *c.error) << c.name;
    EXPECT_EQ(got.error().message(), c.text) << c.name;
  }
  EXPECT_EQ(decode_control_frame(ping_frame).value(), ping(7));
  EXPECT_EQ(decode_control_frame(base::Bytes{0x00}).value(), proto::Envelope{});
}

TEST(DecodeControlFrame, ABadBodyGivesTheFramingText) {
  auto got = decode_control_frame(base::Bytes{0x01, 0x07});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), Kind::framing);
  EXPECT_TRUE(got.error().message().starts_with("malformed message: failed to decode Protobuf"))
      << got.error().message();
}

class ControlChannelTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDataChannel> channel(std::string label, bool open) {
    return std::make_shared<FakeDataChannel>(context.get_executor(), std::move(label), open);
  }
  void accept(std::shared_ptr<FakeDataChannel> channel) {
    asio::co_spawn(context, accept_control_channel(channel, ready_tx), asio::detached);
    drive(context);
  }
  // Feeds one message as the stack would; true once its work has finished.
  std::shared_ptr<bool> feed(FakeDataChannel& channel, base::Bytes message) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        context,
        [](FakeDataChannel& c, base::Bytes m, std::shared_ptr<bool> d) -> asio::awaitable<void> {
          co_await c.deliver(std::move(m));
          *d = true;
        }(channel, std::move(message), done),
        asio::detached);
    drive(context);
    return done;
  }
  std::optional<ControlChannel> take() {
    auto got = ready_rx.try_recv();
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  asio::io_context context;
  std::pair<ReadySender, ReadyReceiver> ready = runtime::make_queue<ControlChannel>(1);
  ReadySender& ready_tx = ready.first;
  ReadyReceiver& ready_rx = ready.second;
};

TEST_F(ControlChannelTest, OnlyTheExactLabelIsAccepted) {
  for (const char* label : {"Zentra", "zentra ", "zentra1", "", "ZENTRA"}) {
    auto c = channel(label, true);
    accept(c);
    EXPECT_TRUE(c->closed_by_host) << label;
    EXPECT_FALSE(c->has_handlers()) << label;
    EXPECT_FALSE(take().has_value()) << label;
  }
  auto right = channel("zentra", true);
  accept(right);
  EXPECT_FALSE(right->closed_by_host);
  auto control = take();
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->channel.get(), right.get());
}

TEST_F(ControlChannelTest, DeliveredOnlyOnceOpenAndCloseStillCounts) {
  auto c = channel("zentra", false);
  accept(c);
  EXPECT_FALSE(take().has_value());
  c->open();
  drive(context);
  c->remote_close();
  auto control = take();
  ASSERT_TRUE(control.has_value());
  // The close came before the session looked: it still shows as a change.
  EXPECT_TRUE(control->closed.has_changed());
  c->open();  // a second open delivers nothing more
  drive(context);
  EXPECT_FALSE(take().has_value());
}

TEST_F(ControlChannelTest, SizeLimitDropsOnlyTheOversizedMessage) {
  auto c = channel("zentra", true);
  accept(c);
  auto control = take();
  ASSERT_TRUE(control.has_value());
  EXPECT_TRUE(*feed(*c, base::Bytes(kMaxControlMessage, 1)));
  EXPECT_TRUE(*feed(*c, base::Bytes(kMaxControlMessage + 1, 2)));
  EXPECT_TRUE(*feed(*c, base::Bytes{0x00}));
  EXPECT_EQ(control->inbox.try_recv()->size(), kMaxControlMessage);
  EXPECT_EQ(control->inbox.try_recv().value(), base::Bytes{0x00});
  EXPECT_FALSE(control->inbox.try_recv().has_value());
}

TEST_F(ControlChannelTest, AFullInboxHoldsTheNextMessageBackInOrder) {
  auto c = channel("zentra", true);
  accept(c);
  auto control = take();
  ASSERT_TRUE(control.has_value());
  for (std::size_t i = 0; i < kControlInboxCapacity; ++i) {
    ASSERT_TRUE(*feed(*c, base::Bytes{static_cast<std::uint8_t>(i)}));
  }
  auto held = feed(*c, base::Bytes{0xee});
  EXPECT_FALSE(*held);
  EXPECT_EQ(control->inbox.size(), kControlInboxCapacity);
  EXPECT_EQ(control->inbox.try_recv().value(), base::Bytes{0});
  drive(context);
  EXPECT_TRUE(*held);
  for (std::size_t i = 1; i < kControlInboxCapacity; ++i)
    ASSERT_TRUE(control->inbox.try_recv());
  EXPECT_EQ(control->inbox.try_recv().value(), base::Bytes{0xee});
}

TEST_F(ControlChannelTest, WithoutTheSessionChannelsAndMessagesAreDropped) {
  auto first = channel("zentra", true);
  accept(first);
  auto second = channel("zentra", true);
  accept(second);
  // The ready queue has one slot: the second delivery waits for it.
  auto control = take();
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->channel.get(), first.get());
  {
    // The session took the first and goes away without taking another.
    ReadyReceiver gone = std::move(ready_rx);
  }
  drive(context);
  EXPECT_FALSE(second->closed_by_host);
  EXPECT_TRUE(*feed(*second, base::Bytes{0x00}));
  control.reset();
  EXPECT_TRUE(*feed(*first, base::Bytes{0x00}));
}

TEST_F(ControlChannelTest, SendsOneFramePerMessage) {
  auto c = channel("zentra", true);
  ASSERT_TRUE(send_control_frame(*c, ping(1)).has_value());
  ASSERT_EQ(c->sent.size(), 1u);
  EXPECT_EQ(c->sent[0], proto::encode_frame(ping(1)));
  c->remote_close();
  EXPECT_EQ(send_control_frame(*c, ping(2)).error().message(), "data channel is not open");
}

}  // namespace
}  // namespace zentra::viewer
