#pragma once
// Moves an open TCP socket to another loop of the runtime, so that a connection can be served
// where the stream it carries is produced (an I/O object belongs to the loop it was made on).
//
//   tcp::socket here = base::rehome(socket, lease.executor(), ec);
//
// The socket must have no operation pending (release() would cancel it). Bytes already read
// into the caller's buffers stay there; the descriptor, its options and its queued data move.
// On failure `socket` may be closed and the returned socket is not open.
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace base {

inline boost::asio::ip::tcp::socket rehome(boost::asio::ip::tcp::socket& socket,
                                           boost::asio::any_io_executor ex,
                                           boost::system::error_code& ec) {
    boost::asio::ip::tcp::socket moved(std::move(ex));
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec)
        return moved;
    const int fd = socket.release(ec);
    if (ec)
        return moved;
    moved.assign(protocol, fd, ec);
    if (ec)
        ::close(fd);
    return moved;
}

}  // namespace base
