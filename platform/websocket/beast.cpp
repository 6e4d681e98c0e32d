// Boost.Asio and Boost.Beast compiled once for the whole program, instead of in every
// file that uses them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
