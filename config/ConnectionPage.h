#pragma once
// Connection options: the time-out of a request, IPv4 preferred, the check for a network
// connection, the firewall exception for outgoing requests, and the SOCKS proxy.

#include <functional>

#include "config/ConfigPage.h"

class QVBoxLayout;

namespace sdr::config {

class TConnectionPage : public TConfigPage {
  Q_OBJECT

 public:
  // firewallBox adds the window's firewall check box for this page to the layout.
  TConnectionPage(QWidget* parent, int page, PageContext context,
                  const std::function<void(QWidget*, QVBoxLayout*)>& firewallBox);
};

}  // namespace sdr::config
