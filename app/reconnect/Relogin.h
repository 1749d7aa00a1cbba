// Getting a lost login to our server back: whether a loss is ridden out at all, the tries, and
// what the connection of a try still owes (its login taken, its offer in place of the lost
// one's). With a server of the basic protocol nothing here changes what the client does.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "Clock.h"
#include "Reconnector.h"
#include "UiQueue.h"

class TRelogin {
 public:
  using TLog = TReconnector::TLog;

  TRelogin(TUiQueue& queue, std::chrono::steady_clock::duration tick, TClock now,
           TRandomUnit random, TLog log);

  // The user ticked: a server not known to be ours yet, nothing refused.
  void UserLogin();
  // The user unticked: no try runs after this, and nothing is owed.
  void UserLogout();

  // This connection's server made an offer that was answered: it is ours.
  void Offered() { ours_ = true; }
  void Refused(const std::string& reason) { refusal_ = reason; }
  // Only our server has a relay and reads reports.
  bool Ours() const { return ours_; }

  // Whether an unexpected end of the connection is ridden out: only our server's, and not one
  // that refused the login, unless a re-login was refused as in use while the server may still
  // hold our dead login. Logs why a re-login is given up.
  bool RidesOut();
  // The connection was lost and RidesOut: the next try is scheduled; `try_once` runs it.
  void Lost(std::function<void()> try_once);
  // From the loss until a re-login is taken, or the user stops it.
  bool Active() const { return reconnector_.Active(); }
  // A try's connection is up but its login not yet taken: no report goes on it.
  bool Pending() const { return relogin_; }
  // After a re-login was taken, within kReloginGrace: peers missing from a set may be on their
  // way back.
  bool WithinGrace() const { return reconnector_.WithinReloginGrace(); }

  // A try: it begins, or it could not connect (the next one is scheduled).
  void TryBegins() { relogin_ = true; }
  void TryFailed();
  // A connection logged in; `answered` whether the lost connection's offer was answered.
  void LoggedIn(bool answered) { offer_renew_ = relogin_ && answered; }
  // An offer came: true when it replaces the lost connection's.
  bool TakeOfferRenew();
  // A set came. True when it takes a re-login (the relay is back); `offer_missing` then says
  // whether the server that came back offered nothing.
  bool SetCame(bool& offer_missing);

 private:
  TReconnector reconnector_;
  TLog log_;
  bool ours_ = false;
  bool relogin_ = false;
  bool offer_renew_ = false;
  std::optional<std::string> refusal_;
};
