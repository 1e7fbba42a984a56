// The compiled part of Asio's TLS streams, which only the stand-in uses (it serves HTTPS);
// the rest of Asio and Beast is compiled in src/browser/boost_net.cpp.
#include <boost/asio/ssl/impl/src.hpp>
