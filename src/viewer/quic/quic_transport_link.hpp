// The QUIC transport's accepted connection and control stream behind the
// session's link interfaces. The accept loop wraps every accepted viewer with
// it before starting the viewer's session.
#pragma once

#include "transport/connection.hpp"
#include "viewer/quic/quic_session.hpp"

namespace zentra::viewer {

QuicViewer quic_viewer_from(transport::Connected connected);

}  // namespace zentra::viewer
