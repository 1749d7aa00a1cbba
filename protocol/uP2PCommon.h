// Declarations shared with the rendezvous server: the frame header, command codes and ports.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::uint8_t CMD_LOGIN = 0;
inline constexpr std::uint8_t CMD_OPEN_UDP = 16;
inline constexpr std::uint8_t CMD_CONN_INFO_SET = 17;

inline constexpr int SERVER_TCP_PORT = 22011;
inline constexpr int SERVER_UDP_PORT = 22015;
inline constexpr int MAX_PEERS = 10;

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kUserIdMax = 10;

// The 16-byte header of every TCP frame. It is never copied to the wire as a struct:
// Encode/Decode write and read each field so the layout is the same on every host.
struct TPacketHeader {
  std::uint8_t Cmd = 0;
  std::uint8_t UserIDLength = 0;
  std::array<char, kUserIdMax> UserID{};
  std::int32_t DataSize = 0;

  // Sets the length byte and characters; longer ids are cut to their first 10 bytes.
  void SetUserID(std::string_view id);
  std::string GetUserID() const;
};

using TRawHeader = std::array<std::uint8_t, kHeaderSize>;

TRawHeader EncodeHeader(const TPacketHeader& h);
// Copies the bytes unchanged; no field is checked.
TPacketHeader DecodeHeader(const TRawHeader& raw);

void PutInt32LE(std::uint8_t* p, std::int32_t v);
std::int32_t GetInt32LE(const std::uint8_t* p);
std::int32_t GetInt32BE(const std::uint8_t* p);
void PutInt32BE(std::uint8_t* p, std::int32_t v);
