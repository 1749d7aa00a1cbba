// The few TURN messages (RFC 5766/8656) an anonymous UDP client needs: Allocate,
// CreatePermission and ChannelBind requests, their answers, and ChannelData framing.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using TTransactionId = std::array<std::uint8_t, 12>;

enum class ETurnMethod : std::uint16_t {
  Allocate = 0x003,
  CreatePermission = 0x008,
  ChannelBind = 0x009,
};

// A fresh random transaction id.
TTransactionId NewTransactionId();

std::string AllocateRequest(const TTransactionId& tid);
std::string CreatePermissionRequest(const TTransactionId& tid, const sockaddr_in& peer);
std::string ChannelBindRequest(const TTransactionId& tid, std::uint16_t channel,
                               const sockaddr_in& peer);

struct TTurnAnswer {
  ETurnMethod method{};
  bool success = false;  // success response; else an error response
  TTransactionId tid{};
  std::optional<sockaddr_in> relayed;  // XOR-RELAYED-ADDRESS of an Allocate success
  int error_code = 0;                  // ERROR-CODE of an error response
};
// A STUN response, or nothing for anything else (ChannelData, indications, junk).
std::optional<TTurnAnswer> ParseTurnAnswer(std::string_view data);

// The first channel number a client may bind.
inline constexpr std::uint16_t kFirstChannel = 0x4000;

std::string ChannelData(std::uint16_t channel, std::string_view payload);
struct TChannelData {
  std::uint16_t channel = 0;
  std::string_view payload;
};
std::optional<TChannelData> ParseChannelData(std::string_view data);
