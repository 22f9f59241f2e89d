// SPDX-License-Identifier: Apache-2.0
#include "review_server.h"

#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "index_file.h"
#include "json_value.h"
#include "review_tiles.h"

namespace edof_cli {

namespace {

// The page's files, by the name they are asked for, and their types.
const std::map<std::string, std::pair<std::string, std::string>> kPageFiles = {
    {"", {"index.html", "text/html; charset=utf-8"}},
    {"review.js", {"review.js", "text/javascript; charset=utf-8"}},
    {"review.css", {"review.css", "text/css; charset=utf-8"}}};

// Deepest level of detail the page asks for: a 2^12-fold reduction.
constexpr int kDeepestLevel = 12;
// Largest brush radius, image pixels.
constexpr int kLargestRadius = 2000;

// Four 32-bit draws, each written as eight zero-padded hex digits, so the token is 32 characters
// long whatever the values; `part` has room for eight digits and the terminator.
std::string RandomToken() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", device());
    token += part;
  }
  return token;
}

// Written as [x, y, width, height]; an empty rectangle, the answer when nothing changed, comes out
// as [0, 0, 0, 0].
std::string RectJson(const cv::Rect& r) {
  return "[" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " +
         std::to_string(r.width) + ", " + std::to_string(r.height) + "]";
}

// A JSON string: quotes and backslashes are escaped, and control characters, which JSON does not
// allow raw, are dropped. The cast keeps the bytes of UTF-8 names, which would be negative, and so
// below 0x20, where char is signed.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"";
}

// True only if the whole text is a decimal number within low..high: "12x" stops at the x and is
// refused. The test for an empty text is needed because strtol then ends on the terminator, as
// after a good number. On false, *value is left as it was.
bool IntegerParam(const httplib::Request& req, const char* name, int low,
                  int high, int* value) {
  if (!req.has_param(name)) return false;
  const std::string text = req.get_param_value(name);
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < low || v > high) return false;
  *value = static_cast<int>(v);
  return true;
}

void Refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(why + "\n", "text/plain; charset=utf-8");
}

}  // namespace

// What the server's threads and Run share. The session is not owned and must outlive the server.
// `mutex` guards `done` alone; the session does its own locking.
struct ReviewServer::State {
  ReviewSession* session;
  std::string web;
  Save save;
  std::string token = RandomToken();
  int port = 0;
  httplib::Server server;
  std::mutex mutex;
  std::condition_variable done_said;
  bool done = false;

  void Handle(const httplib::Request& req, httplib::Response& res);
  void Get(const std::string& name, const httplib::Request& req,
           httplib::Response& res);
  void Post(const std::string& name, const httplib::Request& req,
            httplib::Response& res);
  void Tile(const httplib::Request& req, httplib::Response& res);
  void Paint(const httplib::Request& req, httplib::Response& res);
};

// Every GET and POST comes through here, so the host and token checks precede all work on the
// session.
void ReviewServer::State::Handle(const httplib::Request& req,
                                 httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  // A page of another site that reaches this port by a name of its own
  // (DNS rebinding) names that host.
  const std::string host = req.get_header_value("Host");
  // The port is part of the comparison, so Start must have set it before the first request is
  // handled.
  const std::string port_text = ":" + std::to_string(port);
  if (host != "127.0.0.1" + port_text && host != "localhost" + port_text)
    return Refuse(res, 403, "forbidden");
  const std::string prefix = "/" + token + "/";
  if (req.path.compare(0, prefix.size(), prefix) != 0)
    return Refuse(res, 403, "forbidden");
  // What follows the token: "/TOKEN/tile" gives "tile", and "/TOKEN/" gives the empty name under
  // which kPageFiles has index.html.
  const std::string name = req.path.substr(prefix.size());
  if (req.method == "GET") return Get(name, req, res);
  if (req.method == "POST") return Post(name, req, res);
  Refuse(res, 405, "method not allowed");
}

void ReviewServer::State::Get(const std::string& name,
                              const httplib::Request& req,
                              httplib::Response& res) {
  // The name is only a key into the table; the path opened is built from the table's own file
  // name.
  const auto page = kPageFiles.find(name);
  if (page != kPageFiles.end()) {
    std::ifstream in(web + "/" + page->second.first, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that could not be opened leaves `in` in a failed state, which is noticed only here,
    // after the copy.
    if (!in) return Refuse(res, 500, "the page's files are missing");
    return res.set_content(text.str(), page->second.second);
  }
  if (name == "info") {
    // The names go out in frame order, so a name's position is the K that a tile request gives as
    // frame=K.
    std::string names;
    for (const FrameFile& f : session->frame_files())
      names += (names.empty() ? "" : ", ") + Quoted(f.name());
    return res.set_content(
        "{\"width\": " + std::to_string(session->width()) +
            ", \"height\": " + std::to_string(session->height()) +
            ", \"frames\": " + std::to_string(session->frames()) +
            ", \"tile\": " + std::to_string(kTileSide) + ", \"names\": [" +
            names + "]}",
        "application/json");
  }
  if (name == "pixel") {
    int x, y;
    if (!IntegerParam(req, "x", 0, session->width() - 1, &x) ||
        !IntegerParam(req, "y", 0, session->height() - 1, &y))
      return Refuse(res, 400, "x and y: a pixel of the image");
    // `auto` is the frame the stack chose and `frame` the one in force after painting; they are
    // equal where nothing was painted. `contest` is -1 until the map is ready.
    const auto choice = session->ChoiceAt({x, y});
    return res.set_content(
        "{\"auto\": " + std::to_string(choice.first) +
            ", \"frame\": " + std::to_string(choice.second) +
            ", \"contest\": " + std::to_string(session->contest().At({x, y})) +
            "}",
        "application/json");
  }
  if (name == "contest") {
    std::string error;
    // Both values are sent because "not ready" has two meanings: with an empty error the map is
    // still being made, with a text it has failed for good.
    const bool ready = session->contest().Ready(&error);
    return res.set_content(std::string("{\"ready\": ") +
                               (ready ? "true" : "false") +
                               ", \"error\": " + Quoted(error) + "}",
                           "application/json");
  }
  if (name == "tile") return Tile(req, res);
  Refuse(res, 404, "not found");
}

void ReviewServer::State::Tile(const httplib::Request& req,
                               httplib::Response& res) {
  // Answers with a PNG of one tile. TileArea turns the level and tile numbers into a rectangle of
  // full-size image pixels, the layer's pixels are copied out of the session for it, and the
  // picture is made from that copy, after the session's lock is released.
  int level, x, y, frame = 0;
  if (!IntegerParam(req, "level", 0, kDeepestLevel, &level) ||
      !IntegerParam(req, "x", 0, 1 << 20, &x) ||
      !IntegerParam(req, "y", 0, 1 << 20, &y))
    return Refuse(res, 400, "level, x and y: a tile");
  const cv::Rect area =
      TileArea(cv::Size(session->width(), session->height()), level, x, y);
  // The limits on x and y above do not depend on the image's size, so a tile beyond its edge is
  // caught here.
  if (area.empty()) return Refuse(res, 404, "no such tile");
  const std::string layer = req.get_param_value("layer");
  std::vector<unsigned char> png;
  if (layer == "composite") {
    png = TilePng(session->Composite(area), level, false);
  } else if (layer == "depth") {
    png = TilePng(DepthPicture(session->Index(area), session->frames()), level,
                  true);
  } else if (layer == "contest") {
    cv::Mat map;
    // Area is false while the map is being made and also if it failed; the "contest" request tells
    // which.
    if (!session->contest().Area(area, &map))
      return Refuse(res, 503, "the map of contested choices is not ready");
    png = HeatTilePng(map, level);
  } else if (layer == "frame" &&
             IntegerParam(req, "frame", 0, session->frames() - 1, &frame)) {
    cv::Mat pixels;
    std::string error;
    // The first view of a frame may run a whole fusion under the session's lock, so other requests
    // for the session's pixels wait for it.
    if (!session->Frame(frame, area, &pixels, &error))
      return Refuse(res, 500, error);
    png = TilePng(pixels, level, false);
  } else {
    return Refuse(res, 400,
                  "layer: composite, depth, contest, or frame with frame=K");
  }
  res.set_content(reinterpret_cast<const char*>(png.data()), png.size(),
                  "image/png");
}

// Takes {"frame": K, "radius": R, "points": [[x, y], ...]}. The whole stroke is checked before the
// session is touched, so a refused one leaves no partial paint.
void ReviewServer::State::Paint(const httplib::Request& req,
                                httplib::Response& res) {
  JsonValue stroke;
  std::string error;
  if (!ParseJson(req.body, &stroke, &error))
    return Refuse(res, 400, "not JSON: " + error);
  const JsonValue* frame = stroke.Member("frame");
  const JsonValue* radius = stroke.Member("radius");
  const JsonValue* points = stroke.Member("points");
  // A frame of -1 is allowed: it paints the automatic choice back. The null tests stand before the
  // uses of each pointer, so their order matters.
  if (!frame || frame->kind != JsonValue::kNumber || !radius ||
      radius->kind != JsonValue::kNumber || !points ||
      points->kind != JsonValue::kArray || frame->number < -1 ||
      frame->number >= session->frames() || radius->number < 0 ||
      radius->number > kLargestRadius)
    return Refuse(res, 400, "a stroke: frame, radius, points");
  std::vector<cv::Point> path;
  for (const JsonValue& p : points->items) {
    if (p.kind != JsonValue::kArray || p.items.size() != 2 ||
        p.items[0].kind != JsonValue::kNumber ||
        p.items[1].kind != JsonValue::kNumber)
      return Refuse(res, 400, "points: [x, y] pairs");
    // Points may lie outside the image, since the session clips the stroke. They are clamped first
    // so that rounding, and the session's sums with the radius, stay within int: 1e12 becomes
    // 1000000.
    path.emplace_back(cvRound(std::clamp(p.items[0].number, -1e6, 1e6)),
                      cvRound(std::clamp(p.items[1].number, -1e6, 1e6)));
  }
  cv::Rect changed;
  // Fractions are cut off here, so a radius of 2.9 paints as 2. A failure means that the chosen
  // frame could not be produced; a stroke that changes nothing succeeds with an empty rectangle.
  if (!session->Paint(path, static_cast<int>(radius->number),
                      static_cast<int>(frame->number), &changed, &error))
    return Refuse(res, 500, error);
  res.set_content("{\"changed\": " + RectJson(changed) + "}",
                  "application/json");
}

void ReviewServer::State::Post(const std::string& name,
                               const httplib::Request& req,
                               httplib::Response& res) {
  if (name == "paint") return Paint(req, res);
  // With nothing to undo or redo, `changed` keeps its empty value and the answer is "done": false,
  // not an error status.
  if (name == "undo" || name == "redo") {
    cv::Rect changed;
    const bool any =
        name == "undo" ? session->Undo(&changed) : session->Redo(&changed);
    return res.set_content(std::string("{\"done\": ") +
                               (any ? "true" : "false") +
                               ", \"changed\": " + RectJson(changed) + "}",
                           "application/json");
  }
  if (name == "save") {
    std::string saved, error;
    // The callback runs on the thread of this request, and the answer waits until it has finished.
    if (!save(&saved, &error)) return Refuse(res, 500, error);
    return res.set_content("{\"saved\": " + Quoted(saved) + "}",
                           "application/json");
  }
  // Only raises the flag: the stopper thread in Run, woken by it, is what calls stop(), so this
  // handler can return with its answer.
  if (name == "done") {
    res.set_content("{\"done\": true}", "application/json");
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    done_said.notify_all();
    return;
  }
  Refuse(res, 404, "not found");
}

ReviewServer::ReviewServer(ReviewSession* session, const std::string& web,
                           Save save)
    : state_(new State) {
  state_->session = session;
  state_->web = web;
  state_->save = std::move(save);
}

// Defined here because the unique_ptr can delete State only where that type is complete; the
// header only declares it.
ReviewServer::~ReviewServer() = default;

// Binds the port but answers nothing yet: requests are handled once Run is called. The handler
// keeps a reference to State, which stays at one address for the server's life.
bool ReviewServer::Start(std::string* address, std::string* error) {
  State& s = *state_;
  const auto handle = [&s](const httplib::Request& req,
                           httplib::Response& res) { s.Handle(req, res); };
  // One pattern for all paths, so that no address gets past the checks in Handle.
  s.server.Get(".*", handle);
  s.server.Post(".*", handle);
  // Bodies of up to 64 MiB (64 * 2^20 bytes), which bounds the length of a stroke.
  s.server.set_payload_max_length(size_t(64) << 20);
  // Idle connections of the browser hold the server's threads: short, so
  // that the server ends soon after the page says "done".
  s.server.set_keep_alive_timeout(1);
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0)
    return *error = "cannot listen on 127.0.0.1 (no free port)", false;
  *address = "http://127.0.0.1:" + std::to_string(s.port) + "/" + s.token + "/";
  return true;
}

// listen_after_bind holds this thread until the server stops, so a second thread waits for `done`
// and stops it. Start must have succeeded first.
void ReviewServer::Run() {
  State& s = *state_;
  std::thread stopper([&s] {
    std::unique_lock<std::mutex> lock(s.mutex);
    // The wait tests the flag itself, so a "done" said before this thread gets here is not missed.
    s.done_said.wait(lock, [&s] { return s.done; });
    s.server.stop();
  });
  s.server.listen_after_bind();
  {
    // Ended otherwise than by the page: the stopper ends too.
    std::lock_guard<std::mutex> lock(s.mutex);
    // Without this the stopper would wait forever and the join below would never return. After a
    // "done" from the page it changes nothing.
    s.done = true;
    s.done_said.notify_all();
  }
  stopper.join();
}

}  // namespace edof_cli
