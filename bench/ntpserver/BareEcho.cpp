// The ceiling for any NTP server on this machine: receive a batch of datagrams and send
// each straight back with a fixed 48-byte answer, nothing else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Takes one port argument and serves only on the loopback address.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Asks for an 8 MiB (8,388,608-byte) receive buffer, so bursts queue instead of being dropped
  // while a batch is answered.
  const int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bind");
    return 1;
  }
  constexpr int kBatch = 64;
  std::array<std::array<unsigned char, 1024>, kBatch> buffers{};
  std::array<sockaddr_in, kBatch> peers{};
  std::array<iovec, kBatch> vectors{};
  std::array<mmsghdr, kBatch> messages{};
  for (;;) {
    // Every header is rebuilt each pass, because the previous send shortened iov_len to 48 and the
    // receive rewrites msg_namelen.
    for (int i = 0; i < kBatch; ++i) {
      vectors[i] = {buffers[i].data(), buffers[i].size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &peers[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_WAITFORONE blocks until one datagram arrives, then takes whatever else is already
    // queued, up to 64.
    const int n = recvmmsg(fd, messages.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) {
      buffers[i][0] = 0x24;
      // Bytes 40..47 (the request's transmit timestamp) go into bytes 24..31, where NTP clients
      // expect the originate timestamp; the other bytes stay as the request had them.
      std::memcpy(&buffers[i][24], &buffers[i][40], 8);
      vectors[i].iov_len = 48;
    }
    // Each reply goes to the msg_name address that recvmmsg filled in for the same slot.
    sendmmsg(fd, messages.data(), static_cast<unsigned>(n), 0);
  }
}
