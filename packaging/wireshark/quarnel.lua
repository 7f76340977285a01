-- Wireshark dissector for the frames between Quarnel and the device's flash
-- loader (UDP port 3000 on both sides).
--
--   tshark -X lua_script:quarnel.lua -r capture.pcap -O quarnel
--   cp quarnel.lua ~/.local/lib/wireshark/plugins/      (then Wireshark loads it itself)
--
-- A frame on the wire:
--   05 05  length-low length-high  body  check-low check-high  06 06
-- The length (payload bytes before escaping) and the check value are 14 bits
-- each, sent as two 7-bit groups with bit 7 set. In the body a payload byte
-- from 04 to 0B is sent as 04 followed by the byte plus 8; on reception 04 xx
-- stands for xx - 8. The check value is the two's complement of the 16-bit
-- sum of the length bytes and the body as sent; only its low 14 bits travel.
--
-- One datagram may hold several frames, bytes between them, or a piece of a
-- frame that another datagram completes. The dissector looks at one datagram
-- at a time, so a split frame is shown as incomplete rather than put back
-- together. The first payload byte of every frame names its command; whether
-- a frame is the program's request or the device's answer follows from its
-- length (both sides use the same port), and for the one-byte probe, from the
-- device's address.

local quarnel = Proto("quarnel", "Quarnel device protocol")

local START, END, ESCAPE = 0x05, 0x06, 0x04

local commandNames = {
    [0xE1] = "Write page",
    [0xE2] = "Read page",
    [0xE3] = "Start run",
    [0xE4] = "Unlink",
    [0xE5] = "Leave",
    [0xE6] = "Probe",
    [0xE7] = "Version",
}
local checksumStates = { [0] = "Bad", [1] = "Good", [2] = "Unverified" }

local f = {
    start = ProtoField.bytes("quarnel.start", "Start marks", base.SPACE),
    length = ProtoField.uint16("quarnel.length", "Payload length"),
    body = ProtoField.bytes("quarnel.body", "Body as sent", base.SPACE),
    escapes = ProtoField.uint16("quarnel.escapes", "Escaped bytes"),
    checksum = ProtoField.uint16("quarnel.checksum", "Check value (14 bits)", base.HEX),
    checksumExpected = ProtoField.uint16("quarnel.checksum.expected", "Expected check value", base.HEX),
    checksumStatus = ProtoField.uint8("quarnel.checksum.status", "Check status", base.DEC, checksumStates),
    stop = ProtoField.bytes("quarnel.end", "End marks", base.SPACE),
    payload = ProtoField.bytes("quarnel.payload", "Payload", base.SPACE),
    unverified = ProtoField.bytes("quarnel.unverified", "Unverified payload", base.SPACE),
    command = ProtoField.uint8("quarnel.command", "Command", base.HEX, commandNames),
    direction = ProtoField.string("quarnel.direction", "Direction"),
    page = ProtoField.uint16("quarnel.page", "Page", base.DEC),
    data = ProtoField.bytes("quarnel.data", "Page contents", base.SPACE),
    version = ProtoField.uint8("quarnel.version", "Loader version byte", base.HEX),
    loaderVersion = ProtoField.string("quarnel.loader_version", "Loader version"),
    noise = ProtoField.bytes("quarnel.noise", "Bytes outside a frame", base.SPACE),
    fragment = ProtoField.bytes("quarnel.fragment", "Piece of a frame", base.SPACE),
}
quarnel.fields = f

local e = {
    badChecksum = ProtoExpert.new("quarnel.checksum.bad", "Bad checksum",
        expert.group.CHECKSUM, expert.severity.ERROR),
    incomplete = ProtoExpert.new("quarnel.incomplete", "Incomplete frame",
        expert.group.REASSEMBLE, expert.severity.NOTE),
    noise = ProtoExpert.new("quarnel.noise.ignored", "Bytes outside a frame",
        expert.group.PROTOCOL, expert.severity.NOTE),
    emptyFrame = ProtoExpert.new("quarnel.empty", "Frame of length 0",
        expert.group.PROTOCOL, expert.severity.WARN),
    lengthBits = ProtoExpert.new("quarnel.length.bit7", "Length byte without bit 7",
        expert.group.PROTOCOL, expert.severity.WARN),
    oddEscape = ProtoExpert.new("quarnel.escape.odd", "Escape of a byte that needs none",
        expert.group.PROTOCOL, expert.severity.WARN),
    broken = ProtoExpert.new("quarnel.broken", "Broken frame",
        expert.group.PROTOCOL, expert.severity.ERROR),
    unknownCommand = ProtoExpert.new("quarnel.command.unknown", "Unknown command",
        expert.group.UNDECODED, expert.severity.WARN),
    unexpectedLength = ProtoExpert.new("quarnel.length.unexpected", "Unexpected length for this command",
        expert.group.PROTOCOL, expert.severity.WARN),
}
quarnel.experts = { e.badChecksum, e.incomplete, e.noise, e.emptyFrame, e.lengthBits, e.oddEscape,
                    e.broken, e.unknownCommand, e.unexpectedLength }

quarnel.prefs.port = Pref.uint("UDP port", 3000, "The device's port (the program uses the same)")
quarnel.prefs.device = Pref.string("Device address", "192.168.1.200",
    "Tells the device's one-byte probe answers from the program's probes")

-- Raw bytes of a datagram, 0-based as the tvb counts.
local function byteAt(raw, offset) return raw:byte(offset + 1) end

local function findByte(raw, value, from, to)
    for i = from, to - 1 do
        if byteAt(raw, i) == value then return i end
    end
    return nil
end

local function versionText(v)
    return string.format("%d.%02d", math.floor(v / 16), v % 16)
end

-- The two check bytes the sender puts after a body whose bytes, with the
-- length bytes, add up to sum.
local function checkBytes(sum)
    local c = (65536 - sum % 65536) % 65536
    return c % 128 + 128, math.floor(c / 128) % 128 + 128, c % 16384
end

-- Walks one frame from its first start mark at s, as the device's decoder
-- does: the length, then that many payload bytes (unescaping), then the
-- check bytes and the end marks. marks is 2, or 1 when only one start mark
-- is there. Stops early, saying why, when the datagram ends or a mark
-- appears where none may.
local function parseFrame(raw, n, s, marks)
    local fr = { start = s, marks = marks, payload = {}, escapes = 0, oddEscapes = {} }
    local p = s + marks
    if p + 1 >= n then
        fr.incomplete = "its length is in a later datagram"
        fr.stop = n
        return fr
    end
    local lo, hi = byteAt(raw, p), byteAt(raw, p + 1)
    fr.lengthAt = p
    fr.length = lo % 128 + (hi % 128) * 128
    fr.lengthBitsOk = lo >= 128 and hi >= 128
    local sum = lo + hi
    local i = p + 2
    fr.bodyAt = i
    for j = 1, fr.length do
        if i >= n then
            fr.incomplete = "the rest of it is in a later datagram"
            break
        end
        local b = byteAt(raw, i)
        if b == START then
            fr.broken = string.format("a start mark at byte %d, %d payload bytes short of the frame's length",
                i, fr.length - j + 1)
            break
        elseif b == END and i + 1 < n and byteAt(raw, i + 1) == END then
            fr.broken = string.format("end marks at byte %d, %d payload bytes short of the frame's length",
                i, fr.length - j + 1)
            fr.stop = i + 2
            break
        elseif b == ESCAPE then
            if i + 1 >= n then
                fr.incomplete = "the rest of it is in a later datagram"
                i = i + 1
                break
            end
            local x = byteAt(raw, i + 1)
            if x == START then
                fr.broken = string.format("a start mark after the escape at byte %d", i)
                i = i + 1
                break
            end
            fr.payload[j] = (x - 8) % 256
            fr.escapes = fr.escapes + 1
            if x < 0x0C or x > 0x13 then
                fr.oddEscapes[#fr.oddEscapes + 1] = i
            end
            sum = sum + ESCAPE + x
            i = i + 2
        else
            fr.payload[j] = b
            sum = sum + b
            i = i + 1
        end
    end
    fr.bodyEnd = i
    if fr.broken or fr.incomplete then
        fr.stop = fr.stop or i
        return fr
    end

    if i + 1 >= n then
        fr.incomplete = "its check bytes are in a later datagram"
        fr.stop = n
        return fr
    end
    fr.checkAt = i
    local cl, ch = byteAt(raw, i), byteAt(raw, i + 1)
    local el, eh, expected = checkBytes(sum)
    fr.check = cl % 128 + (ch % 128) * 128
    fr.checkExpected = expected
    fr.checksumOk = cl == el and ch == eh
    i = i + 2

    if i >= n or (byteAt(raw, i) == END and i + 1 >= n) then
        fr.incomplete = "its end marks are in a later datagram"
        fr.endAt = i < n and i or nil
        fr.stop = n
    elseif byteAt(raw, i) == END and byteAt(raw, i + 1) == END then
        fr.endAt = i
        fr.stop = i + 2
    else
        fr.broken = string.format("no end marks after the check bytes (byte %d)", i)
        fr.stop = i
    end
    return fr
end

local function payloadString(payload, count)
    local chars = {}
    for j = 1, count do chars[j] = string.char(payload[j]) end
    return table.concat(chars)
end

-- What the payload says: the command, direction, page and version fields
-- under item, and a few words for the Info column.
local function describePayload(item, ptvb, length, pinfo)
    local code = ptvb(0, 1):uint()
    local name = commandNames[code]
    item:add(f.command, ptvb(0, 1))
    if not name then
        item:add_proto_expert_info(e.unknownCommand, string.format("Unknown command 0x%02X", code))
        return string.format("Unknown command 0x%02X", code)
    end

    -- Requests and answers of the same command differ in length.
    local direction, words
    local expectedLengths
    if code == 0xE1 then
        expectedLengths = "259 (write) or 3 (acknowledgement)"
        if length == 259 then direction, words = "request", "Write page"
        elseif length == 3 then direction, words = "answer", "Write page acknowledged" end
    elseif code == 0xE2 then
        expectedLengths = "3 (request) or 259 (contents)"
        if length == 3 then direction, words = "request", "Read page"
        elseif length == 259 then direction, words = "answer", "Read page contents" end
    elseif code == 0xE7 then
        expectedLengths = "1 (query) or 2 (answer)"
        if length == 1 then direction, words = "request", "Version query"
        elseif length == 2 then direction, words = "answer", "Version" end
    else
        expectedLengths = "1"
        if length == 1 then
            words = name
            if code == 0xE4 then
                direction = "answer"
            elseif code == 0xE3 or code == 0xE5 then
                direction = "request"
            elseif tostring(pinfo.src) == quarnel.prefs.device then
                direction, words = "answer", "Probe answer"
            elseif tostring(pinfo.dst) == quarnel.prefs.device then
                direction = "request"
            end
        end
    end
    if not words then
        words = name
        item:add_proto_expert_info(e.unexpectedLength,
            string.format("%s with %d payload bytes (expected %s)", name, length, expectedLengths))
    end
    if direction then
        item:add(f.direction, ptvb(0, 1), direction):set_generated()
    end

    if (code == 0xE1 or code == 0xE2) and length >= 3 then
        local page = ptvb(1, 2):uint()
        item:add(f.page, ptvb(1, 2))
        words = words:gsub("page", "page " .. page, 1)
        if length >= 259 then
            item:add(f.data, ptvb(3, 256))
        end
    elseif code == 0xE7 and length >= 2 then
        local v = ptvb(1, 1):uint()
        item:add(f.version, ptvb(1, 1)):append_text(" (v" .. versionText(v) .. ")")
        item:add(f.loaderVersion, ptvb(1, 1), versionText(v)):set_generated()
        words = words .. " " .. versionText(v)
    end
    return words
end

local function addFrame(tree, tvb, raw, fr, pinfo, number)
    local span = fr.stop - fr.start
    local item = tree:add(quarnel, tvb(fr.start, span))
    item:set_text(string.format("Quarnel frame %d", number))

    if fr.marks == 2 then
        item:add(f.start, tvb(fr.start, 2))
    elseif fr.start == 0 then
        item:add(f.start, tvb(fr.start, 1)):append_text(" (the first one came in an earlier datagram)")
    else
        item:add(f.start, tvb(fr.start, 1)):append_text(" (only one)")
    end
    if fr.lengthAt then
        local li = item:add(f.length, tvb(fr.lengthAt, 2), fr.length)
        li:append_text(string.format(" (sent as %02x %02x)", byteAt(raw, fr.lengthAt), byteAt(raw, fr.lengthAt + 1)))
        if not fr.lengthBitsOk then
            li:add_proto_expert_info(e.lengthBits, "Length byte without bit 7: the receiver ignores that bit")
        end
    end
    if fr.bodyAt and fr.bodyEnd > fr.bodyAt then
        item:add(f.body, tvb(fr.bodyAt, fr.bodyEnd - fr.bodyAt))
        if fr.escapes > 0 then
            item:add(f.escapes, tvb(fr.bodyAt, fr.bodyEnd - fr.bodyAt), fr.escapes):set_generated()
        end
        for _, at in ipairs(fr.oddEscapes) do
            item:add_tvb_expert_info(e.oddEscape, tvb(at, 2),
                string.format("Escape 04 %02X of a byte that needs none: decoded as %02X",
                    byteAt(raw, at + 1), (byteAt(raw, at + 1) - 8) % 256))
        end
    end
    if fr.checkAt then
        item:add(f.checksum, tvb(fr.checkAt, 2), fr.check):append_text(
            string.format(" (sent as %02x %02x)", byteAt(raw, fr.checkAt), byteAt(raw, fr.checkAt + 1)))
        if not fr.checksumOk then
            item:add(f.checksumExpected, tvb(fr.checkAt, 2), fr.checkExpected):set_generated()
        end
        item:add(f.checksumStatus, tvb(fr.checkAt, 2), fr.checksumOk and 1 or 0):set_generated()
    else
        item:add(f.checksumStatus, tvb(fr.start, span), 2):set_generated()
    end
    if fr.endAt then
        item:add(f.stop, tvb(fr.endAt, math.min(2, fr.stop - fr.endAt)))
    end

    local count = #fr.payload
    local ptvb
    if count > 0 then
        ptvb = ByteArray.new(payloadString(fr.payload, count), true):tvb("Payload " .. number)
    end

    if fr.broken then
        item:append_text(": broken")
        item:add_proto_expert_info(e.broken, "Broken frame: " .. fr.broken)
        if ptvb then item:add(f.unverified, ptvb(0, count)) end
        return "[Broken frame]"
    end
    if fr.incomplete then
        item:append_text(": incomplete")
        item:add_proto_expert_info(e.incomplete,
            "Incomplete frame: " .. fr.incomplete .. " (frames split over datagrams are not put together)")
        -- The check bytes verify a frame whose end marks alone are missing.
        if ptvb and fr.checksumOk and count == fr.length then
            item:add(f.payload, ptvb(0, count))
            local words = describePayload(item, ptvb, count, pinfo)
            item:append_text(", " .. words)
            return "[Incomplete] " .. words
        end
        if ptvb then item:add(f.unverified, ptvb(0, count)) end
        return "[Incomplete frame]"
    end
    if fr.length == 0 then
        item:append_text(": empty")
        item:add_proto_expert_info(e.emptyFrame, "Frame of length 0: the receiver counts it as bad")
        return "[Empty frame]"
    end
    if not fr.checksumOk then
        item:append_text(": bad checksum")
        item:add_proto_expert_info(e.badChecksum, string.format(
            "Bad checksum: check value 0x%04X, expected 0x%04X; the receiver drops this frame",
            fr.check, fr.checkExpected))
        local shown = item:add(f.unverified, ptvb(0, count))
        local code = fr.payload[1]
        shown:append_text(string.format(" (would be %s, not decoded)",
            commandNames[code] or string.format("command 0x%02X", code)))
        return "[Bad checksum]"
    end

    item:add(f.payload, ptvb(0, count))
    local words = describePayload(item, ptvb, count, pinfo)
    item:append_text(": " .. words)
    return words
end

-- Bytes that belong to no frame of this datagram. At the datagram's start
-- they may end a frame that an earlier datagram began: only an end mark can
-- be a 06.
local function addOutside(tree, tvb, raw, from, to, atStart, anyFrame, infos)
    if to <= from then return end
    if atStart then
        local k = findByte(raw, END, from, to)
        if k then
            local stop = (k + 1 < to and byteAt(raw, k + 1) == END) and k + 2 or k + 1
            local item = tree:add(quarnel, tvb(from, stop - from))
            item:set_text("Quarnel frame, end of one begun in an earlier datagram: incomplete")
            item:add(f.fragment, tvb(from, stop - from))
            item:add_proto_expert_info(e.incomplete,
                "Incomplete frame: its start is in an earlier datagram (frames split over datagrams are not put together)")
            infos[#infos + 1] = "[Incomplete frame]"
            from = stop
            atStart = false
        elseif not anyFrame then
            local item = tree:add(quarnel, tvb(from, to - from))
            item:set_text("Quarnel frame, a piece without marks: incomplete")
            item:add(f.fragment, tvb(from, to - from))
            item:add_proto_expert_info(e.incomplete,
                "Incomplete frame: bytes without marks, the middle of a frame split over datagrams (or noise)")
            infos[#infos + 1] = "[Incomplete frame]"
            return
        end
    end
    if to <= from then return end
    local item = tree:add(quarnel, tvb(from, to - from))
    item:set_text(string.format("Quarnel: %d bytes outside a frame", to - from))
    item:add(f.noise, tvb(from, to - from))
    item:add_proto_expert_info(e.noise, "Bytes outside a frame: the receiver ignores them")
    infos[#infos + 1] = "[Noise]"
end

function quarnel.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    if n == 0 then return 0 end
    pinfo.cols.protocol:set("Quarnel")
    local raw = tvb:raw(0, n)
    local infos = {}
    local pos, number = 0, 0
    local anyFrame = findByte(raw, START, 0, n) ~= nil

    while pos < n do
        local s = findByte(raw, START, pos, n)
        addOutside(tree, tvb, raw, pos, s or n, pos == 0, anyFrame, infos)
        if not s then break end
        local marks = (s + 1 < n and byteAt(raw, s + 1) == START) and 2 or 1
        local fr = parseFrame(raw, n, s, marks)
        if marks == 1 and not fr.broken then
            if s > 0 then
                fr.broken = "a single start mark"
            elseif not fr.incomplete then
                fr.incomplete = "its first start mark is in an earlier datagram"
            end
        end
        number = number + 1
        infos[#infos + 1] = addFrame(tree, tvb, raw, fr, pinfo, number)
        pos = math.max(fr.stop, s + 1)
    end
    pinfo.cols.info:set(table.concat(infos, ", "))
    return n
end

local registeredPort
function quarnel.prefs_changed()
    local udp = DissectorTable.get("udp.port")
    if registeredPort then udp:remove(registeredPort, quarnel) end
    registeredPort = quarnel.prefs.port
    udp:add(registeredPort, quarnel)
end

registeredPort = quarnel.prefs.port
DissectorTable.get("udp.port"):add(registeredPort, quarnel)
