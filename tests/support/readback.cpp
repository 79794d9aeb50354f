/*
 * Reads PDFs and time-stamp tokens back with command-line tools (pdfinfo, pdftotext, pdfimages,
 * qpdf, openssl) and turns their printed output into values tests can compare. The commands run
 * through the shell with paths inserted as they are, so a path must be a single plain word. The
 * parsing relies on the layout these tools print.
 */
#include "support/readback.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace postwach::testing {

std::vector<std::string> textLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // pdftotext ends each page with a form feed, which would otherwise stick to the first line of
    // the next page.
    std::erase(line, '\f');
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> textPages(const std::string& text) {
  std::vector<std::string> pages;
  std::istringstream in(text);
  for (std::string page; std::getline(in, page, '\f');) pages.push_back(page);
  // A remainder of nothing but newlines after the last form feed is no page: "a\fb\f\n" gives "a"
  // and "b".
  if (!pages.empty() && pages.back().find_first_not_of('\n') == std::string::npos) pages.pop_back();
  return pages;
}

// Lets a test find a phrase that the layout broke across lines.
std::string flatText(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

int pdfPageCount(const std::filesystem::path& pdf) {
  std::string pages = runCommand("pdfinfo " + pdf.string() + " | awk '/^Pages:/ {print $2}'");
  // No output, as when pdfinfo cannot read the file, counts as 0 pages; std::stoi ignores the
  // trailing newline.
  return pages.empty() ? 0 : std::stoi(pages);
}

std::string pdfText(const std::filesystem::path& pdf) {
  return runCommand("pdftotext " + pdf.string() + " -");
}

std::string pdfPageText(const std::filesystem::path& pdf, int page) {
  return runCommand("pdftotext -f " + std::to_string(page) + " -l " + std::to_string(page) + " " +
                    pdf.string() + " -");
}

std::vector<PdfImage> pdfImages(const std::filesystem::path& pdf) {
  std::vector<PdfImage> images;
  bool body = false;
  for (const std::string& line : textLines(runCommand("pdfimages -list " + pdf.string()))) {
    // The table's column titles come before the dashed line, the image rows after it.
    if (line.starts_with("----")) {
      body = true;
      continue;
    }
    if (!body || line.empty()) continue;
    std::istringstream fields(line);
    std::string page, num, type, width, height, color, comp, bpc, encoding;
    // Columns are taken by position; those after the encoding are ignored.
    fields >> page >> num >> type >> width >> height >> color >> comp >> bpc >> encoding;
    images.push_back({type, std::stoi(width), std::stoi(height), encoding});
  }
  return images;
}

bool extractAttachments(const std::filesystem::path& pdf, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // The cd comes first so that both outputs land in dir; a relative pdf path would then be looked
  // up there too. Chaining with && makes the result true only if each step succeeded.
  std::string command = "cd " + dir.string() + " && qpdf --show-attachment=metadatum.json " +
                        pdf.string() +
                        " > metadatum.json && qpdf --show-attachment=zeitstempel.tsr " +
                        pdf.string() + " > zeitstempel.tsr";
  return std::system(command.c_str()) == 0;
}

std::map<std::string, std::string> tokenText(const std::filesystem::path& token) {
  std::map<std::string, std::string> fields;
  // -token_in tells openssl that the file holds a bare token instead of a full response.
  for (const std::string& line :
       textLines(runCommand("openssl ts -reply -in " + token.string() + " -token_in -text 2>&1"))) {
    // Splitting needs a colon with a space, so "Serial number: 0x05" becomes a field, while a
    // heading that ends in its colon is skipped. A repeated name keeps its last value.
    std::size_t colon = line.find(": ");
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

std::string dirNameAsPrinted(std::string dirName) {
  // "DirName:/C=DE/CN=Test" loses everything through the first slash and becomes "C=DE, CN=Test".
  // Without a slash, npos + 1 is 0 and the text stays whole.
  dirName = dirName.substr(dirName.find('/') + 1);
  std::string out;
  std::istringstream parts(dirName);
  for (std::string part; std::getline(parts, part, '/');) out += (out.empty() ? "" : ", ") + part;
  return out;
}

std::vector<std::string> printedCommands(const std::string& text) {
  std::vector<std::string> commands;
  for (const std::string& line : textLines(text)) {
    // Only a command at the very start of a line counts; a mention within a sentence does not.
    if (line.starts_with("openssl ")) commands.push_back(line);
  }
  return commands;
}

}  // namespace postwach::testing
