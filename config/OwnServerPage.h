#pragma once
// Own NTP server: on or off, IPv4 or IPv6, the address to bind to (a drop-down of the local
// addresses, rebuilt each time it opens; any text is kept), port and stratum, the limit per
// client address (on or off, interval, burst, leak), and the firewall exception for
// incoming requests.

#include <QStringList>
#include <functional>

#include "config/ConfigPage.h"

class QComboBox;
class QRadioButton;
class QVBoxLayout;

namespace sdr::config {

class TOwnServerPage : public TConfigPage {
  Q_OBJECT

 public:
  // firewallBox adds the window's firewall check box for this page to the layout.
  TOwnServerPage(QWidget* parent, int page, PageContext context,
                 const std::function<void(QWidget*, QVBoxLayout*)>& firewallBox);
  // The list the "Bind to" drop-down shows for the checked IP version.
  QStringList BindAddresses() const;

 private:
  void VersionClicked();

  QRadioButton* ipv4_;
  QRadioButton* ipv6_;
  QComboBox* bind_;
};

}  // namespace sdr::config
