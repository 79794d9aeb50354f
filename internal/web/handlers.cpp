// Health, the start page and the pre-publish check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kainjow/mustache.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <algorithm>

#include "core/sha256.h"
#include "core/utf8.h"
#include "web/server.h"

namespace postwach::web {
namespace {

using kainjow::mustache::data;

constexpr std::size_t kMaxImageBytes = 8 << 20;
constexpr std::string_view kJurisdiction = "DE";
constexpr std::string_view kPromptVersion = "v1";

data navFor(const store::User& user) {
  data nav;
  nav.set("IsAdmin", user.Role == "admin");
  return nav;
}

core::Error systemError(const std::string& what) {
  return core::Error(what + ": " + std::strerror(errno));
}

// Creates dir and its missing parents with the given permissions.
core::Status makeDirectories(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(systemError("mkdir " + partial.string()));
    }
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected(core::Error("mkdir " + dir.string() + ": not a directory"));
  }
  return {};
}

core::Status writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(systemError("open " + path));
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      core::Error err = systemError("write " + path);
      ::close(fd);
      return std::unexpected(std::move(err));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(systemError("close " + path));
  return {};
}

data resultView(std::string_view submissionID, bool needsClarification, bool canArchive,
                const std::vector<rules::Finding>& findings) {
  data list{data::type::list};
  for (const rules::Finding& f : findings) {
    data item;
    item.set("RuleID", f.RuleID);
    item.set("Version", std::to_string(f.RuleVersion));
    item.set("Severity", f.Severity);
    item.set("Title", f.Title);
    item.set("Fix", f.Fix);
    std::string sources;
    for (const std::string& source : f.Sources) {
      if (!sources.empty()) sources += "; ";
      sources += source;
    }
    item.set("HasSources", !f.Sources.empty());
    item.set("Sources", sources);
    list.push_back(item);
  }
  data view;
  view.set("SubmissionID", std::string(submissionID));
  view.set("NeedsClarification", needsClarification);
  view.set("CanArchive", canArchive);
  view.set("HasFindings", !findings.empty());
  view.set("Findings", list);
  return view;
}

}  // namespace

void Server::handleHealth(Request&, Response& res) const {
  res.headers.set("Content-Type", "application/json");
  res.body = R"({"ok":true})";
}

void Server::handleIndex(Request& req, Response& res) const {
  data page;
  page.set("Title", "Pre-Publish-Prüfung");
  page.set("Nav", navFor(currentUser(req)));
  render(res, "index", page, "Seite konnte nicht gerendert werden");
}

void Server::handleCheck(Request& req, Response& res) const {
  constexpr std::string_view kFormError = "ungültiges Formular (evtl. zu groß)";
  Form fallback;
  auto parsed = parseMultipartForm(req, &fallback);
  if (!parsed && !core::isError(parsed.error(), ErrNotMultipart)) return writeError(res, 400, kFormError);
  const Form& form = parsed ? *parsed : fallback;

  std::string_view platform = form.value("platform");
  std::string_view postType = form.value("post_type");
  std::string_view caption = form.value("caption");
  std::string_view consideration = form.value("consideration");
  if (platform.empty() || postType.empty() || caption.empty() || consideration.empty()) {
    return writeError(res, 400, "Plattform, Beitragstyp, Gegenleistung und Caption sind Pflichtfelder");
  }
  // Text the database cannot store as it is (a NUL byte, malformed UTF-8)
  // is refused before the check: the stored post must be the checked one.
  for (std::string_view field : {platform, postType, caption, consideration}) {
    if (field.find('\0') != std::string_view::npos || !core::validUTF8(field)) {
      return writeError(res, 400, kFormError);
    }
  }
  auto image = readUploadedAsset(form, "standbild");
  if (!image) return writeError(res, 400, image.error().message());
  const store::User& user = currentUser(req);

  auto extracted = extractor_->Extract(req.context, {.Platform = std::string(platform),
                                                     .Jurisdiction = std::string(kJurisdiction),
                                                     .Consideration = std::string(consideration),
                                                     .Caption = std::string(caption)});
  if (!extracted) {
    return writeError(res, 502, "Extraktion fehlgeschlagen: " + extracted.error().message());
  }
  rules::Evaluation evaluation = rules::Evaluate(ruleSet_, extracted->Facts);

  const std::string modelVersion = extractor_->ModelVersion();
  store::NewCheck check{.AccountID = user.AccountID,
                        .Platform = platform,
                        .PostType = postType,
                        .Caption = caption,
                        .Status = evaluation.needsClarification ? "draft" : "checked",
                        .Payload = extracted->RawJSON,
                        .ModelVersion = modelVersion,
                        .PromptVersion = kPromptVersion,
                        .Image = std::nullopt,
                        .Findings = {}};
  if (*image) check.Image = store::NewImage{.Kind = "image", .Purpose = "initial", .Sha256 = (*image)->sha256Hex};
  const std::vector<rules::Finding> none;
  const auto& findings = evaluation.needsClarification ? none : evaluation.findings;
  for (const rules::Finding& f : findings) {
    check.Findings.push_back({.RuleID = f.RuleID,
                              .RuleVersion = f.RuleVersion,
                              .Severity = f.Severity,
                              .Title = f.Title,
                              .Fix = f.Fix,
                              .Sources = f.Sources});
  }
  // The image file is written inside the transaction; if anything after it
  // fails, nothing is committed and the file goes too.
  std::string imagePath;
  std::optional<core::Error> imageError;
  auto submission = store_->RecordCheck(req.context, check, [&](const store::Submission& s) {
    auto written = writeAssetFile(s.ID, "initial", **image);
    if (!written) {
      imageError = written.error();
      return written;
    }
    imagePath = *written;
    return written;
  });
  if (!submission) {
    if (!imagePath.empty()) ::unlink(imagePath.c_str());
    if (imageError) return writeError(res, 500, imageError->message());
    return writeError(res, 500, "Beitrag konnte nicht gespeichert werden: " + submission.error().message());
  }
  render(res, "result",
         resultView(submission->ID, evaluation.needsClarification, !evaluation.needsClarification,
                    findings),
         "Ergebnis konnte nicht gerendert werden");
}

namespace {

// A file name's extension as it is kept on disk: a dot and up to ten ASCII
// letters and digits, or ".bin" for anything else.
std::string assetExtension(std::string_view fileName) {
  std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return ".bin";
  std::string_view ext = fileName.substr(dot + 1);
  bool plain = !ext.empty() && ext.size() <= 10 && std::ranges::all_of(ext, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  return plain ? "." + std::string(ext) : ".bin";
}

}  // namespace

core::Result<std::optional<uploadedAsset>> Server::readUploadedAsset(const Form& form,
                                                                     std::string_view field) const {
  const FilePart* part = form.file(field);
  if (!part) return std::optional<uploadedAsset>();
  if (!part->contentType.starts_with("image/")) {
    return core::fail("nur Bilddateien sind als Standbild erlaubt");
  }
  if (part->data.size() > kMaxImageBytes) {
    return core::fail("Standbild ist zu groß (max. " + std::to_string(kMaxImageBytes >> 20) + " MB)");
  }
  return std::optional<uploadedAsset>(uploadedAsset{.data = part->data,
                                                    .extension = assetExtension(part->fileName),
                                                    .sha256Hex = core::sha256Hex(part->data)});
}

core::Result<std::string> Server::writeAssetFile(std::string_view submissionID,
                                                 std::string_view purpose,
                                                 const uploadedAsset& asset) const {
  if (auto ok = makeDirectories(assetDir_, 0750); !ok) {
    return core::wrapped("Asset-Verzeichnis konnte nicht angelegt werden: ", std::move(ok.error()));
  }
  std::string name(submissionID);
  if (purpose != "initial") {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    name += "-" + std::string(purpose) + "-" + std::to_string(nanos.count());
  }
  name += asset.extension;
  std::string path = (std::filesystem::path(assetDir_) / name).lexically_normal().string();
  if (auto ok = writeFile(path, asset.data, 0640); !ok) {
    return core::wrapped("Standbild konnte nicht gespeichert werden: ", std::move(ok.error()));
  }
  return path;
}

core::Status Server::storeAsset(const core::Context& ctx, std::string_view submissionID,
                                std::string_view purpose, const uploadedAsset& asset) const {
  auto path = writeAssetFile(submissionID, purpose, asset);
  if (!path) return std::unexpected(std::move(path.error()));
  auto created = store_->CreateAsset(ctx, submissionID, "image", purpose, *path, asset.sha256Hex);
  if (!created) {
    ::unlink(path->c_str());
    return core::wrapped("Asset konnte nicht gespeichert werden: ", std::move(created.error()));
  }
  return {};
}

}  // namespace postwach::web
