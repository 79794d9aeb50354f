#pragma once
// Reading a dossier back as its reader would: pdftotext, pdfimages, qpdf
// and openssl, run as commands.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"  // runCommand

namespace postwach::testing {

std::vector<std::string> textLines(const std::string& text);
// pdftotext's output split at its form feeds, one text per page.
std::vector<std::string> textPages(const std::string& text);
// Text with its line breaks as spaces, for sentences that may wrap.
std::string flatText(std::string text);

int pdfPageCount(const std::filesystem::path& pdf);
std::string pdfText(const std::filesystem::path& pdf);
std::string pdfPageText(const std::filesystem::path& pdf, int page);

struct PdfImage {
  std::string type;  // "image", "smask"
  int width = 0, height = 0;
  std::string encoding;  // "image", "jpeg"
};
std::vector<PdfImage> pdfImages(const std::filesystem::path& pdf);

// Writes metadatum.json and zeitstempel.tsr from the PDF into dir.
bool extractAttachments(const std::filesystem::path& pdf, const std::filesystem::path& dir);

// The "Label: value" lines of `openssl ts -reply -token_in -text`.
std::map<std::string, std::string> tokenText(const std::filesystem::path& token);

// "DirName:/O=a/CN=b" as the dossier prints a name: "O=a, CN=b".
std::string dirNameAsPrinted(std::string dirName);

// The lines of a dossier's text that are commands for its reader.
std::vector<std::string> printedCommands(const std::string& text);

}  // namespace postwach::testing
