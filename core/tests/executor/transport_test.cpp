// Attach addresses, connecting over every transport, and the split
// connection's control operations.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/time.h"
#include "scripted_peer.h"

namespace tarvel::executor_test {
namespace {

// Returns the message of the TransportError that parse_attach_address throws, after checking that
// its kind is InvalidInput. If the text parses, it returns the marker "<parsed>", so a case that
// should be refused fails as a text mismatch. An exception of any other type is not caught and
// ends the test.
std::string parse_error(std::string_view text) {
  try {
    parse_attach_address(text);
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::InvalidInput);
    return e.what();
  }
  return "<parsed>";
}

// Each case gives an input, the kind the parser picks, the text the address then holds, and what
// attach_endpoint_display renders. Outer whitespace is trimmed, including U+00A0 and U+3000, but a
// space after "unix:" stays in the path. A bare ":port" gets the host 127.0.0.1. A port such as
// 99999 is not range-checked here; the connect test below refuses it.
TEST(AttachAddress, ParsesAndDisplays) {
  struct Case {
    std::string text;
    AttachAddress::Kind kind;
    std::string held;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"  unix:/tmp/s.sock  ", AttachAddress::Kind::Unix, "/tmp/s.sock", "unix:/tmp/s.sock"},
      {"unix: /tmp/s", AttachAddress::Kind::Unix, " /tmp/s", "unix: /tmp/s"},
      {":7070", AttachAddress::Kind::Tcp, "127.0.0.1:7070", "tcp://127.0.0.1:7070"},
      {"tcp://:7070", AttachAddress::Kind::Tcp, "127.0.0.1:7070", "tcp://127.0.0.1:7070"},
      {"127.0.0.1:7070", AttachAddress::Kind::Tcp, "127.0.0.1:7070", "tcp://127.0.0.1:7070"},
      {"\u00a0tcp://[::1]:7070\u3000", AttachAddress::Kind::Tcp, "[::1]:7070", "tcp://[::1]:7070"},
      // Only "tcp://" is a prefix: "tcp:" stays part of the host.
      {"tcp:localhost:7070", AttachAddress::Kind::Tcp, "tcp:localhost:7070", "tcp://tcp:localhost:7070"},
      {"localhost:99999", AttachAddress::Kind::Tcp, "localhost:99999", "tcp://localhost:99999"},
  };
  // SCOPED_TRACE tags every failure inside the loop with the input text, so a failing case can be
  // found among the shared expectations.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const AttachAddress a = parse_attach_address(c.text);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.text, c.held);
    EXPECT_EQ(attach_endpoint_display(a), c.display);
  }
}

TEST(AttachAddress, RefusesWithExactTexts) {
  const std::string no_port = "has no port \u2014 an attach address looks like host:port or unix:/run/tarvel.sock";
  EXPECT_EQ(parse_error(""), "an attach address must not be empty");
  EXPECT_EQ(parse_error(" \t\n"), "an attach address must not be empty");
  EXPECT_EQ(parse_error("unix:"), "a unix attach address needs a socket path, e.g. unix:/run/tarvel.sock");
  EXPECT_EQ(parse_error("unix:   "), "a unix attach address needs a socket path, e.g. unix:/run/tarvel.sock");
  EXPECT_EQ(parse_error("7070"), "'7070' " + no_port);
  EXPECT_EQ(parse_error(" localhost "), "'localhost' " + no_port);
  EXPECT_EQ(parse_error("tcp://"), "'tcp://' " + no_port);
}

// Parses, then connects with a 2 s limit, and returns the TransportError message, or "<connected>"
// if the connect succeeds. Unlike parse_error it does not check the error kind. A transport that
// did connect is dropped at once.
std::string connect_error(const std::string& text) {
  try {
    connect_attach_address(parse_attach_address(text), 2s);
  } catch (const TransportError& e) {
    return e.what();
  }
  return "<connected>";
}

// Addresses the parser accepts but the resolver cannot use fail here, with the quoted text as a
// prefix. For "tcp:localhost:7070" only that prefix is fixed, and the full message is streamed on
// failure. A refused TCP connect and a missing socket file each give exactly the strerror text.
TEST(AttachConnect, ResolverRefusalsAndRefusedConnects) {
  EXPECT_EQ(connect_error("localhost:99999"), "'localhost:99999' is not a valid host:port: invalid port value");
  EXPECT_TRUE(connect_error("tcp:localhost:7070").starts_with("'tcp:localhost:7070' is not a valid host:port: "))
      << connect_error("tcp:localhost:7070");
  // Nothing listens: the platform's own text, as the last attempt failed.
  const uint16_t port = static_cast<uint16_t>(testing::free_port());
  EXPECT_EQ(connect_error(":" + std::to_string(port)), std::strerror(ECONNREFUSED));
  testing::TempDir dir;
  EXPECT_EQ(connect_error("unix:" + dir.file("none.sock")), std::strerror(ENOENT));
}

// Connects, then checks the peer label and that frames pass both ways.
void round_trip(Listener& listener, const std::string& expected_label) {
  // The round trip connects, accepts on the listener, checks the label, and splits the transport.
  // It then writes a heartbeat through the writer descriptor and reads a Cancel back through the
  // reader. write_executor_frame returns a falsy result on success, which is why the write is
  // asserted false.
  ExecutorTransport t = connect_attach_address(parse_attach_address(listener.address), 2s);
  std::unique_ptr<Peer> peer = listener.accept();
  EXPECT_EQ(t.peer_label(), expected_label);
  // split takes the transport as an rvalue, so t must not be used after this line.
  SplitConnection c = std::move(t).split();
  FdByteWriter writer(c.writer_fd.get(), FdByteWriter::Target::Socket);
  ASSERT_FALSE(write_executor_frame(writer, E{E::Heartbeat{3}}));
  EXPECT_EQ(peer->expect(false).header, R"({"type":"heartbeat","free_slots":3})");
  peer->send(S{S::Cancel{"j1"}});
  ProtocolResult<SchedulerFrame> got = read_scheduler_frame(*c.reader);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().message, (S{S::Cancel{"j1"}}));
}

// If the IPv6 listener cannot be made, GTEST_SKIP returns from the test body. On such hosts the
// unix-socket round trip after it never runs. Labels are "tcp:" plus host:port, with brackets
// around an IPv6 host, or "unix:" plus the path.
TEST(AttachConnect, OverIpv4Ipv6AndUnix) {
  Listener v4 = Listener::tcp("127.0.0.1");
  round_trip(v4, "tcp:127.0.0.1:" + std::to_string(v4.port));
  std::optional<Listener> v6;
  try {
    v6 = Listener::tcp("::1");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  EXPECT_EQ(v6->address, "[::1]:" + std::to_string(v6->port));
  round_trip(*v6, "tcp:[::1]:" + std::to_string(v6->port));
  testing::TempDir dir;
  Listener un = Listener::unix_socket(dir.file("s.sock"));
  round_trip(un, "unix:" + dir.file("s.sock"));
}

// The first connect checks that the name "localhost" reaches the listener, whatever the resolver
// answers. The second builds a list with a refusing address ahead of the listener's own addresses.
// connect_resolved tries them in order and connects on a later one. The label comes from the
// address that connected, not from the "two" text passed in.
TEST(AttachConnect, NameWhoseFirstAddressRefusesStillConnects) {
  Listener l = Listener::tcp();
  // By name, as the resolver answers it here.
  ExecutorTransport by_name = connect_attach_address(parse_attach_address("localhost:" + std::to_string(l.port)), 2s);
  auto first = l.accept();
  // A refusing address ahead of the listening one: the second is tried.
  const std::string refusing = "127.0.0.1:" + std::to_string(testing::free_port());
  std::vector<ResolvedAddress> both = resolve_tcp_address(refusing);
  for (const ResolvedAddress& a : resolve_tcp_address(l.address)) both.push_back(a);
  ExecutorTransport t = connect_resolved(both, "two", 2s);
  auto second = l.accept();
  EXPECT_EQ(t.peer_label(), "tcp:" + l.address);
  // Every attempt refused: the last one's error; none at all: the text's.
  try {
    connect_resolved(resolve_tcp_address(refusing), refusing, 2s);
    ADD_FAILURE() << "connected to nothing";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.os_error(), ECONNREFUSED);
  }
  try {
    connect_resolved({}, "nowhere:1", 2s);
    ADD_FAILURE() << "connected to nothing";
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "'nowhere:1' resolved to no address");
  }
}

// After connect, a TCP socket has TCP_NODELAY and SO_KEEPALIVE enabled. Its keepalive idle,
// interval and count read back as 30, 10 and 3.
TEST(AttachConnect, TcpSocketsGetNoDelayAndKeepalive) {
  Listener l = Listener::tcp();
  ExecutorTransport t = connect_attach_address(parse_attach_address(l.address), 2s);
  auto peer = l.accept();
  auto option = [&](int level, int name) {
    // Starting at -1 means that a failed getsockopt, which is also flagged by the EXPECT, cannot
    // pass for an option that reads as 0.
    int value = -1;
    socklen_t len = sizeof(value);
    EXPECT_EQ(::getsockopt(t.fd(), level, name, &value, &len), 0);
    return value;
  };
  EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
}

// After split, the reader, writer and control descriptors are all at least 3, so none of them
// reuses stdin, stdout or stderr. Each has FD_CLOEXEC set. The timeout set through control is read
// back on reader_fd. A zero duration is refused with InvalidInput and leaves the previous 2.5 s
// timeout in place. nullopt becomes {0, 0}, which clears it.
TEST(SplitConnection, DuplicatesFrom3CloseOnExecAndSetsTimeouts) {
  testing::TempDir dir;
  Listener l = Listener::unix_socket(dir.file("s.sock"));
  ExecutorTransport t = connect_attach_address(parse_attach_address(l.address), 2s);
  auto peer = l.accept();
  SplitConnection c = std::move(t).split();
  for (int fd : {c.reader_fd.get(), c.writer_fd.get(), c.control->fd()}) {
    EXPECT_GE(fd, 3);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  // The getsockopt return value is ignored here. tv starts zeroed, so a failed call reads as "no
  // timeout".
  auto read_timeout = [&] {
    timeval tv{};
    socklen_t len = sizeof(tv);
    ::getsockopt(c.reader_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    return std::pair<long, long>(tv.tv_sec, tv.tv_usec);
  };
  // The kernel keeps its own tick: 500 ns asks for 1 µs, and reads back as
  // a set (non-zero) timeout.
  EXPECT_EQ(socket_timeout_value(500ns), (SocketTimeout{0, 1}));
  // 2500 ms splits into 2 whole seconds plus a remainder of 500000 µs.
  EXPECT_EQ(socket_timeout_value(2500ms), (SocketTimeout{2, 500000}));
  EXPECT_EQ(socket_timeout_value(std::nullopt), (SocketTimeout{0, 0}));
  c.control->set_read_timeout(500ns);
  // Only non-zero is checked, because the kernel may round the 1 µs request to its own tick.
  EXPECT_NE(read_timeout(), (std::pair<long, long>(0, 0)));
  c.control->set_read_timeout(2500ms);
  EXPECT_EQ(read_timeout(), (std::pair<long, long>(2, 500000)));
  try {
    c.control->set_read_timeout(0ns);
    ADD_FAILURE() << "a zero timeout was taken";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::InvalidInput);
    EXPECT_STREQ(e.what(), "cannot set a 0 duration timeout");
  }
  EXPECT_EQ(read_timeout(), (std::pair<long, long>(2, 500000)));
  c.control->set_read_timeout(std::nullopt);
  EXPECT_EQ(read_timeout(), (std::pair<long, long>(0, 0)));
}

// A reader thread blocks in read_until with a 100-byte limit and is still waiting after 100 ms.
// shutdown_socket on control returns true and wakes the thread, which reports 0 bytes. The reader
// is joined before the write check that follows.
TEST(SplitConnection, ShutdownSocketEndsABlockedRead) {
  testing::TempDir dir;
  Listener l = Listener::unix_socket(dir.file("s.sock"));
  ExecutorTransport t = connect_attach_address(parse_attach_address(l.address), 2s);
  auto peer = l.accept();
  SplitConnection c = std::move(t).split();
  std::promise<size_t> read;
  std::thread reader([&] {
    std::string out;
    read.set_value(c.reader->read_until('\n', 100, out));
  });
  auto got = read.get_future();
  EXPECT_EQ(got.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(c.control->shutdown_socket());
  ASSERT_EQ(got.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(got.get(), 0u);
  reader.join();
  // Writes fail too, without a signal.
  FdByteWriter writer(c.writer_fd.get(), FdByteWriter::Target::Socket);
  // After the shutdown, the write comes back as a WriteResult holding an Io-kind error instead of
  // succeeding.
  WriteResult w = write_executor_frame(writer, E{E::Heartbeat{1}});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, ProtocolError::Kind::Io);
}

// Whole seconds print as "30s". A non-whole amount takes one decimal in the largest unit that is
// at least 1, as in 1.5s and 1.5ms. The micro unit uses the sign U+00B5. These are the texts the
// step-relay timeout messages show.
TEST(ShortDuration, Texts) {
  EXPECT_EQ(short_duration_text(30s), "30s");
  EXPECT_EQ(short_duration_text(1500ms), "1.5s");
  EXPECT_EQ(short_duration_text(500ms), "500ms");
  EXPECT_EQ(short_duration_text(1500us), "1.5ms");
  EXPECT_EQ(short_duration_text(1us), "1\u00b5s");
}

}  // namespace
}  // namespace tarvel::executor_test
