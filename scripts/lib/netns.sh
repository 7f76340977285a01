# Private hosts for the test networks, as root or as an ordinary user;
# sourced by scripts/testnet, scripts/testnet-many and scripts/demo.
#
# A test network is made in a network namespace of its own (the command
# runs there, with loopback up) and a mount namespace of its own, whose
# /run/netns holds the names `ip netns` gives its hosts: no name outlives
# the network or meets another run's. An ordinary user gets a user namespace
# too, in which they stay themselves but hold the capabilities over all of
# these (not root there: tools such as tcpdump would try to give up root for
# a user the namespace does not have). So no real root is needed where the
# kernel lets ordinary users make user namespaces.

netns_needs="test networks need root, or user namespaces for an ordinary user (sysctl user.max_user_namespaces>0, and where they exist kernel.unprivileged_userns_clone=1, kernel.apparmor_restrict_unprivileged_userns=0)"

# The unshare options that give this user such a host, on standard output:
# tried for real, as a restricted kernel may allow a user namespace in
# which nothing can be mounted.
netns_unshare_options() {
    local options
    for options in -mn "--map-current-user --keep-caps -mn"; do
        if unshare $options --propagation private sh -c \
            'mount -t tmpfs tmpfs /tmp && ip link add qnprobe0 type veth peer name qnprobe1' >/dev/null 2>&1; then
            echo "$options"
            return 0
        fi
    done
    return 1
}

# netns_enter SCRIPT [ARG...]: runs SCRIPT again in a private host, where
# netns_inside is true; exits 77 with the reason where none can be had.
netns_enter() {
    local options
    options=$(netns_unshare_options) || { echo "SKIP: $netns_needs" >&2; exit 77; }
    exec unshare $options --propagation private env QUARNEL_NETNS_HOST=$$ "$@"
}
netns_inside() { [ "${QUARNEL_NETNS_HOST:-}" = "$$" ]; }

# In the private host: loopback up and an empty /run/netns of its own. An
# ordinary user cannot add a folder to the real /run, so where /run/netns
# does not exist they get a fresh /run, with what was there bound back in.
netns_setup() {
    unset QUARNEL_NETNS_HOST
    ip link set lo up
    if [ -d /run/netns ] || mkdir /run/netns 2>/dev/null; then
        mount -t tmpfs -o mode=755 tmpfs /run/netns
        return
    fi
    local keep entry name
    keep=$(mktemp -d)
    mount --rbind /run "$keep"
    mount -t tmpfs -o mode=755 tmpfs /run
    for entry in "$keep"/* "$keep"/.[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        name=${entry##*/}
        if [ -L "$entry" ]; then
            cp -P "$entry" "/run/$name"
        elif [ -d "$entry" ]; then
            mkdir -p "/run/$name" && mount --rbind "$entry" "/run/$name" || true
        else
            : >"/run/$name" && mount --bind "$entry" "/run/$name" || true
        fi
    done
    umount -l "$keep" && rmdir "$keep"
    mkdir /run/netns
}
