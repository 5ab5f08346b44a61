#!/usr/bin/python3
"""Watches the IPP printers on the network as a phone's print dialog does,
with python3-zeroconf (an mDNS library of its own, not Avahi), and writes one
line for each change it sees, its fields apart by tabs:

    EVENT NAME SERVER PORT ADDRESSES KEY=VALUE ...

EVENT is added, updated (a TXT change) or removed (then nothing follows the
name); ADDRESSES are comma-separated; tabs and line ends in a value are
written as spaces.

    mdns_watch.py OUTPUT-FILE ADDRESS    (ADDRESS: the interface to use)

Runs until it is ended (SIGTERM)."""
import queue
import signal
import sys

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

SERVICE_TYPE = "_ipp._tcp.local."


def clean(text):
    return text.replace("\t", " ").replace("\n", " ").replace("\r", " ")


def main():
    output = open(sys.argv[1], "a", buffering=1)
    zeroconf = Zeroconf(interfaces=[sys.argv[2]], ip_version=IPVersion.V4Only)
    changes = queue.Queue()
    signal.signal(signal.SIGTERM, lambda *_: changes.put(None))

    def on_change(zeroconf, service_type, name, state_change):
        changes.put((state_change, name))

    ServiceBrowser(zeroconf, SERVICE_TYPE, handlers=[on_change])
    while True:
        try:
            change = changes.get(timeout=0.5)  # a short wait lets SIGTERM in
        except queue.Empty:
            continue
        if change is None:
            break
        state_change, name = change
        fields = [name[: -len(SERVICE_TYPE) - 1]]
        if state_change == ServiceStateChange.Removed:
            fields.insert(0, "removed")
        else:
            fields.insert(0, "added" if state_change == ServiceStateChange.Added else "updated")
            info = ServiceInfo(SERVICE_TYPE, name)
            if not info.request(zeroconf, 3000):
                continue
            fields += [info.server, str(info.port), ",".join(info.parsed_addresses())]
            fields += [
                key.decode() + "=" + (value or b"").decode("utf-8", "replace")
                for key, value in info.properties.items()
            ]
        output.write("\t".join(clean(field) for field in fields) + "\n")
    zeroconf.close()


if __name__ == "__main__":
    main()
