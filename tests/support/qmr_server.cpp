#include "qmr_server.h"

namespace varnock::test {

ImportReply RecordingQmrServer::all_ok(const ImportUpload& upload) {
  nlohmann::json results = nlohmann::json::array();
  // Indexes contents in step with filenames, which the handler fills together. For example, two
  // files give two results with status ok, each reporting its own byte count.
  for (size_t i = 0; i < upload.filenames.size(); ++i) {
    results.push_back({{"filename", upload.filenames[i]},
                       {"status", "ok"},
                       {"filesize", upload.contents[i].size()},
                       {"inserted", 1},
                       {"skipped", 0}});
  }
  return {200, nlohmann::json{{"results", results}}.dump()};
}

RecordingQmrServer::RecordingQmrServer(Answer answer) : answer_(std::move(answer)) {
  server_ = std::make_unique<LoopbackServer>([this](httplib::Server& s) {
    s.Post("/db/import/idf_file", [this](const httplib::Request& req, httplib::Response& res) {
      ImportUpload upload;
      upload.path = req.path;
      // get_param_value yields an empty string when the parameter is absent, so has_serial tells a
      // missing serial from an empty one.
      upload.has_serial = req.has_param("serial");
      upload.serial = req.get_param_value("serial");
      const auto range = req.files.equal_range("files");
      // httplib keeps the parts of one name in arrival order.
      for (auto it = range.first; it != range.second; ++it) {
        upload.filenames.push_back(it->second.filename);
        upload.contents.push_back(it->second.content);
      }
      {
        std::lock_guard lock(mutex_);
        // Recorded before the reply is built, so uploads() lists it even when a custom answer
        // returns an error status.
        uploads_.push_back(upload);
      }
      const ImportReply reply = answer_ ? answer_(upload) : all_ok(upload);
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
    s.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++health_probes_;
      res.status = health_status_;
      res.set_content("{}", "application/json");
    });
  });
}

RecordingQmrServer::~RecordingQmrServer() { server_.reset(); }

std::vector<ImportUpload> RecordingQmrServer::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::vector<std::string> RecordingQmrServer::binaries() const {
  std::vector<std::string> out;
  // An upload without parts yields an empty name, which keeps positions aligned with uploads().
  for (const auto& u : uploads()) out.push_back(u.filenames.empty() ? "" : u.filenames[0]);
  return out;
}

void RecordingQmrServer::set_health_status(int status) {
  std::lock_guard lock(mutex_);
  health_status_ = status;
}

int RecordingQmrServer::health_probes() const {
  std::lock_guard lock(mutex_);
  return health_probes_;
}

}  // namespace varnock::test
