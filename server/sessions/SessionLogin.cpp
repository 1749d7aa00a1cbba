// The first frame of a connection: its login, or its refusal.
#include "ClientSessions.h"
#include "Log.h"
#include "OwnFrames.h"
#include "Wire.h"
#include "uP2PCommon.h"

// Each refusal ends in Drop, so the session and the caller's references to it are gone when this
// returns false. Nothing in the session changes before admission, so Refuse still finds it not
// logged in and tells the client why.
bool TClientSessions::HandleLogin(TConnId id, TSession& session, const TClientFrame& frame) {
  const TPacketHeader& h = frame.header;
  if (h.Cmd != CMD_LOGIN) {
    Refuse(id, "first frame has command " + std::to_string(h.Cmd) + ", not a login",
           "the first frame was not a login");
    return false;
  }
  if (h.UserIDLength > kUserIdMax) {
    Refuse(id, "user id length " + std::to_string(h.UserIDLength) + " above 10",
           "the user id is longer than 10 bytes");
    return false;
  }
  const std::string user = h.GetUserID();
  // AdmitWith must have been called before the first login arrives: calling an empty std::function
  // throws.
  switch (admit_(id, user, session.conn.Address())) {
    case ELogin::Accepted:
      break;
    case ELogin::EmptyId:
      Refuse(id, "login with an empty user id", "the user id is empty");
      return false;
    case ELogin::ControlCharInId:
      Refuse(id, "login " + Quoted(user) + " has a control character",
             "the user id has a control character");
      return false;
    case ELogin::BlankAtEnd:
      Refuse(id, "login " + Quoted(user) + " begins or ends with a blank",
             "the user id begins or ends with a blank");
      return false;
    case ELogin::IdInUse:
      Refuse(id, "login " + Quoted(user) + " is in use by another connection", kIdInUseReason);
      return false;
  }
  // Set before the handlers run, so that a drop by one of them is logged as this user leaving;
  // once out of pending_, the login timeout no longer applies.
  session.logged_in = true;
  session.user = user;
  pending_.Forget(id);
  LogEvent("login " + Quoted(user) + " from " + session.conn.PeerText() + ", local address " +
           Quoted(frame.payload));
  for (const TLoggedIn& handler : logged_in_) {
    // Handlers get the local copy of the name, which survives a drop of the session.
    handler(id, user);
    if (!conns_.contains(id)) return false;
  }
  return true;
}
