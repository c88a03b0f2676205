// A D-Bus session bus of the test's own in `dir`: it starts no services by
// itself, so nothing of the machine's (a real desktop portal) can answer on it.
// Returns dbus-daemon's arguments; it prints its address on stdout.
import { writeFileSync } from 'node:fs';
import path from 'node:path';

export function sessionBusArgs(dir) {
  const conf = path.join(dir, 'bus.conf');
  writeFileSync(
    conf,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${dir}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>`,
  );
  return [`--config-file=${conf}`, '--nofork', '--print-address=1'];
}
