#include "internal/testing/oracle_convert.h"

#include <memory>
#include <string>

namespace testing_util {
namespace {

// Sets a text field through `set` unless presence says to leave a zero one out.
template <class O>
void SetText(O* o, void (O::*set)(const std::string&), const std::string& v, Presence presence) {
  if (presence == Presence::kAll || !v.empty()) (o->*set)(v);
}

void SetHeader(const msg::Header& m, oracle::Header* o, Presence presence) {
  SetText(o, &oracle::Header::set_name, m.Name, presence);
  SetText(o, &oracle::Header::set_value, m.Value, presence);
}

}  // namespace

oracle::Header ToOracle(const msg::Header& m, Presence presence) {
  oracle::Header o;
  SetHeader(m, &o, presence);
  return o;
}

oracle::Request ToOracle(const msg::Request& m, Presence presence) {
  oracle::Request o;
  SetText(&o, &oracle::Request::set_ip, m.Ip, presence);
  SetText(&o, &oracle::Request::set_ua, m.Ua, presence);
  SetText(&o, &oracle::Request::set_url, m.Url, presence);
  SetText(&o, &oracle::Request::set_uid, m.Uid, presence);
  for (const msg::Header& h : m.Header) SetHeader(h, o.add_header(), presence);
  SetText(&o, &oracle::Request::set_captcha, m.Captcha, presence);
  SetText(&o, &oracle::Request::set_host, m.Host, presence);
  SetText(&o, &oracle::Request::set_locale, m.Locale, presence);
  return o;
}

oracle::Response ToOracle(const msg::Response& m, Presence presence) {
  const bool all = presence == Presence::kAll;
  oracle::Response o;
  SetText(&o, &oracle::Response::set_ip, m.Ip, presence);
  if (all || m.Status != msg::Response_Status::OK) {
    o.set_status(static_cast<oracle::Response_Status>(m.Status));
  }
  if (all || m.Action != msg::Response_Action::PASS) {
    o.set_action(static_cast<oracle::Response_Action>(m.Action));
  }
  SetText(&o, &oracle::Response::set_splashscreen, m.Splashscreen, presence);
  if (m.Splashredirect) {
    oracle::SplashRedirect* s = o.mutable_splashredirect();
    SetText(s, &oracle::SplashRedirect::set_location, m.Splashredirect->Location, presence);
    SetText(s, &oracle::SplashRedirect::set_cookie, m.Splashredirect->Cookie, presence);
  }
  SetText(&o, &oracle::Response::set_realip, m.RealIp, presence);
  for (const msg::Header& h : m.Header) SetHeader(h, o.add_header(), presence);
  SetText(&o, &oracle::Response::set_captchapage, m.Captchapage, presence);
  return o;
}

msg::Header FromOracle(const oracle::Header& o) { return {o.name(), o.value()}; }

msg::Request FromOracle(const oracle::Request& o) {
  msg::Request m;
  m.Ip = o.ip();
  m.Ua = o.ua();
  m.Url = o.url();
  m.Uid = o.uid();
  for (const oracle::Header& h : o.header()) m.Header.push_back(FromOracle(h));
  m.Captcha = o.captcha();
  m.Host = o.host();
  m.Locale = o.locale();
  return m;
}

msg::Response FromOracle(const oracle::Response& o) {
  msg::Response m;
  m.Ip = o.ip();
  m.Status = static_cast<msg::Response_Status>(o.status());
  m.Action = static_cast<msg::Response_Action>(o.action());
  m.Splashscreen = o.splashscreen();
  if (o.has_splashredirect()) {
    m.Splashredirect = std::make_unique<msg::SplashRedirect>(
        msg::SplashRedirect{o.splashredirect().location(), o.splashredirect().cookie()});
  }
  m.RealIp = o.realip();
  for (const oracle::Header& h : o.header()) m.Header.push_back(FromOracle(h));
  m.Captchapage = o.captchapage();
  return m;
}

}  // namespace testing_util
