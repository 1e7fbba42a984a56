// The compiled part of Asio and Beast, once for the whole program and its tests: the tree is
// built with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION, so the
// files that use them only declare what is defined here.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
