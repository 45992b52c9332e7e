/*
 * Resets a record for reuse by the next parsed line: strings are cleared rather than replaced, so
 * their buffers stay allocated.
 */
#include "model/access_record.h"

namespace kestrovan::model {

void AccessRecord::Clear() {
  // Every string field must be listed here, or it carries the previous line's value into the next
  // one.
  for (std::string* s :
       {&host, &remote_addr, &real_ip, &method, &uri, &path, &query, &proto, &content_type,
        &upstream_adr, &referer, &user_agent, &cookie, &post_data, &source})
    s->clear();
  server_id = 0;
  is_cdn = is_https = is_gzip = waf_shield = false;
  status = 0;
  req_bytes = resp_bytes = sent_bytes = time = 0;
  take_time = upstream_t = msec = 0;
}

}  // namespace kestrovan::model
