// morvek-testhost: the backend and the page behind a loopback HTTP server, for browser
// tests and curl. Everything lives under http://127.0.0.1:PORT/TOKEN/ (a random port and
// a random 128-bit token); any other path, a wrong Host header or a command call from
// another origin is refused.
//
//   GET  <base>                 the page, with the window's policy and a morvekShell
//                               that speaks HTTP; <base>main.js and the other page files
//   POST <base>invoke/<name>    body: the JSON arguments; {"ok":true,"value":…} or
//                               {"ok":false,"error":"…"}
//   POST <base>shell/<op>       the other morvekShell operations (dialogs, opener, window)
//   GET  <base>events           server-sent events "progress", "cli" and "drag-drop"
//   POST <base>launch           {"args":[…],"cwd":"…"}: a later launch; args as typed
//                               after the program name. "delivered" tells where its
//                               request went: "queued" (startup_args not yet asked) or "cli"
//   POST <base>test/dialogs     a JSON array of answers for the next dialogs, in order
//   POST <base>test/drop        {"type":…,"paths":[…]}: a drag-and-drop event to the page
//   POST <base>test/hold        {"command":…,"ms":N,"count":C}: the next C answers (default
//                               1) of that command are sent N ms late; ms 0 lifts the hold
//                               and sends the answers it is holding at once
//   POST <base>test/pace        {"ms":N}: every "progress" event holds its operation N ms
//                               (0 ends the pacing); the work itself still runs. The event
//                               held now goes on at once, so a long pace stops an operation
//                               at its next event and each new pace lets it take one step
//   GET  <base>test/log         {"opener":[…],"dialogs":[…],"window":[…],"startup_taken":b,
//                               "held":{command:n}} (startup_taken: startup_args has taken
//                               the start-up queue; held: answers being held back now)
//
// A body that is not JSON, nests deeper than kMaxJsonDepth or has the wrong shape for its
// route answers 400; every connection has a thread of its own, so open event streams and
// calls waiting for long commands never keep `cancel` out.
#pragma once

#include <memory>
#include <string>

namespace morvek::testhost {

class TestHost {
 public:
  TestHost();
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Binds 127.0.0.1 on a free port and serves on a thread of its own. False when it
  // cannot bind.
  bool start();
  // "http://127.0.0.1:PORT/TOKEN/".
  std::string base_url() const;
  // Refuses later calls, cancels the running operations and waits for them and for every
  // open connection to end. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvek::testhost
