// Owning pointers to libcurl objects: one deleter for every libcurl type the program holds.
// libcurl declares its easy and share handles both as void, so each kind has its own named
// deleter rather than one overloaded one.
#pragma once

#include <memory>

#include <curl/curl.h>

namespace fv {

struct CurlEasyCleanup {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct CurlShareCleanup {
  void operator()(CURLSH* p) const { curl_share_cleanup(p); }
};
struct CurlUrlCleanup {
  void operator()(CURLU* p) const { curl_url_cleanup(p); }
};
struct CurlSlistFree {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
// Text that libcurl allocated for the caller (curl_url_get and the like).
struct CurlTextFree {
  void operator()(char* p) const { curl_free(p); }
};

using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlSharePtr = std::unique_ptr<CURLSH, CurlShareCleanup>;
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlCleanup>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;
using CurlTextPtr = std::unique_ptr<char, CurlTextFree>;

}  // namespace fv
