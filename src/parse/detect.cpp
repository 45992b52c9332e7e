#include "parse/detect.h"

#include <string>

#include "base/text.h"
#include "parse/combined.h"
#include "parse/jsonlog.h"
#include "parse/syslog.h"

namespace kestrovan::parse {

LineFormat LineFormatOf(std::string_view name) {
  if (name == "json") return LineFormat::kJSON;
  if (name == "combined") return LineFormat::kCombined;
  return LineFormat::kAuto;
}

std::string_view SyslogTag(std::string_view prefix) {
  prefix = text::TrimSpace(prefix);
  const size_t colon = prefix.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view head = text::TrimSpace(prefix.substr(0, colon));
  // The last white-space separated word before the colon.
  size_t start = head.size();
  while (start > 0 && !text::IsSpace(head[start - 1])) --start;
  return head.substr(start);
}

Status ParseLine(std::string_view text, LineFormat format, model::AccessRecord& rec) {
  text = text::TrimSpace(text);
  if (text.empty()) {
    rec.Clear();  // like the parsers: nothing of the previous line survives a failure
    return Fail(std::string(kErrEmptyLine), Error::Kind::kEmptyLine);
  }
  // A syslog message (nginx's syslog output, a syslog daemon's forwarding
  // or its files): the line behind the header, JSON or text, with the tag.
  SyslogMessage framed;
  if (text.front() != '{' && SplitSyslog(text, framed)) {
    const std::string_view line = text::TrimSpace(framed.msg);
    if (line.empty()) {
      rec.Clear();
      return Fail(std::string(kErrEmptyLine), Error::Kind::kEmptyLine);
    }
    Status st = format == LineFormat::kJSON || (format == LineFormat::kAuto && line.front() == '{')
                    ? JSONLog(line, rec)
                    : Combined(line, rec);
    if (st) {
      rec.source.assign("socket");
      if (!framed.tag.empty()) {
        rec.source.push_back(':');
        rec.source.append(framed.tag);
      }
    }
    return st;
  }
  switch (format) {
    case LineFormat::kJSON:
      return JSONLog(text, rec);
    case LineFormat::kCombined:
      return Combined(text, rec);
    case LineFormat::kAuto:
      break;
  }
  if (text.front() == '{') return JSONLog(text, rec);
  // A JSON object after a syslog prefix ("<190>Dec 15 ... web1 nginx: {...}").
  if (size_t p = text.find('{'); p != std::string_view::npos && JSONLog(text.substr(p), rec)) {
    std::string_view tag = SyslogTag(text.substr(0, p));
    if (!tag.empty()) {
      rec.source.assign("socket:");
      rec.source.append(tag);
    }
    return {};
  }
  return Combined(text, rec);
}

}  // namespace kestrovan::parse
