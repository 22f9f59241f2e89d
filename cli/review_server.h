// SPDX-License-Identifier: Apache-2.0
// The review page's server: on the loopback interface only, on a free
// port, every address under a random token (so that other users of the
// machine cannot use it); it serves the page's own files by name, the
// session's tiles and choices, and takes strokes, undo, redo, save and
// done. Nothing else is served: no path of the request reaches the file
// system.
#ifndef EDOF_CLI_REVIEW_SERVER_H_
#define EDOF_CLI_REVIEW_SERVER_H_

#include <functional>
#include <memory>
#include <string>

#include "review_session.h"

namespace edof_cli {

class ReviewServer {
 public:
  // Saves the session's composite and index; false with a one-line reason.
  using Save = std::function<bool(std::string* saved, std::string* error)>;

  // `web` is the directory of the page's files.
  ReviewServer(ReviewSession* session, const std::string& web, Save save);
  ~ReviewServer();

  // Listens on 127.0.0.1; sets the page's address
  // ("http://127.0.0.1:PORT/TOKEN/"). False with `error`.
  bool Start(std::string* address, std::string* error);

  // Serves until the page says "done".
  void Run();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace edof_cli

#endif  // EDOF_CLI_REVIEW_SERVER_H_
