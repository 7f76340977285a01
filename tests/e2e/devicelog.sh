# Reading a simulated device's log (quarnel-devicesim --log); sourced by the
# end-to-end scripts.

# The requests the device received, "CODE PAGE-HIGH PAGE-LOW" a line (the
# page empty for commands without one), bad frames left out. With
# --resends-merged a page frame sent again right after itself counts once:
# with retries, a loaded host may resend a page whose answer came late.
requests_logged() {   # LOG [--resends-merged]
    awk -v merge="${2:-}" '$2 == "rx" && $3 != "bad" {
            key = $3 " " $4 " " $5
            if (merge != "" && NF >= 5 && key == last) next
            last = key; print key
        }' "$1"
}
