// Two clients' cores (the real TFrmP2PClient with toolkit-free windows) on one UI thread, each
// logged in to a stand-in server of its own (TSetServer) that plays the real server's frames.
// Private: the server offers private chat (frame 32), reads the client's answer (frame 34) for
// its public key, sends the set listing both users and then the keys frame (35) with both keys,
// as the real server does after each set. Plain: the same without the offer, so neither client
// has a channel.
//
// No command 16: nobody registers over UDP, so nothing goes to the fixed port 22015 and no lock
// is needed. The fixture opens each client's endpoint itself to know its port before the sets.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BenchWindow.h"
#include "PrivateFrames.h"
#include "SetServer.h"
#include "UiQueue.h"
#include "uNATClient.h"

// Where the pair's stand-in servers listen: not the pair's own 127.0.0.1.
inline constexpr const char* kPairServerHost = "127.0.0.3";

// Longer than any step of a logged-in pair on loopback takes, however loaded the machine.
inline constexpr auto kPairDeadline = std::chrono::seconds(30);

// Runs the UI thread's queue until done() holds; false when the deadline passed first.
bool Pump(TUiQueue& queue, const std::function<bool()>& done,
          std::chrono::steady_clock::duration deadline = kPairDeadline);

struct TBenchClient {
  TBenchClient(TUiQueue& queue, const std::string& name);
  // Selects the one listed user and presses SendMsg with text.
  void Send(const std::string& text);
  // The client's answer to the offer, read from the server's side while the UI thread runs:
  // its public key, or nothing when no valid frame 34 came.
  std::optional<TSignedKey> ReadAnswer(TUiQueue& queue);

  std::string id;
  // On an address of its own, as a real server is on another host: the client paces what it
  // sends to peers at its server's address (relay ports), and this pair's paths are direct.
  TSetServer server{kPairServerHost};
  TBenchWindow window;
  TFrmP2PClient form;
};

// Logs both clients in, each answering the offer when both_private, and opens their endpoints
// (at another free port when the one picked was taken meanwhile).
// Returns the keys the servers then list (empty when plain), or nothing when a step failed.
std::optional<std::vector<TPeerKey>> LogInPair(TUiQueue& queue, TBenchClient& alice,
                                               TBenchClient& bob, bool both_private);

// Sends each client its set (and the keys frame when keys are given): alice lists bob at
// 127.0.0.1:bob_port and bob lists alice at 127.0.0.1:alice_port. True once each lists the
// other, with a channel when keys were given.
bool ListPair(TUiQueue& queue, TBenchClient& alice, TBenchClient& bob,
              const std::vector<TPeerKey>& keys, int bob_port, int alice_port);
