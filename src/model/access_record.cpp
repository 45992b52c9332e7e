#include "model/access_record.h"

namespace kestrovan::model {

void AccessRecord::Clear() {
  for (std::string* s : {&Host, &RemoteAddr, &RealIP, &Method, &URI, &Path, &Query, &Proto,
                         &ContentType, &UpstreamAdr, &Referer, &UserAgent, &Cookie, &PostData,
                         &Source})
    s->clear();
  ServerID = 0;
  IsCDN = IsHTTPS = IsGzip = WAFShield = false;
  Status = 0;
  ReqBytes = RespBytes = SentBytes = Time = 0;
  TakeTime = UpstreamT = MSec = 0;
}

}  // namespace kestrovan::model
