-- SPDX-License-Identifier: MIT
-- Wireshark and tshark dissectors for the two protocols of libyakv2:
--   YAK  request/reply over TCP (default port 20002), packets reassembled
--        across segments and split when a segment carries several;
--   LUX  one-datagram request/reply over UDP (default port 20002).
-- Both packet checksums are verified where the capture holds the whole
-- packet. Ports are preferences (yak.tcp_port, lux.udp_port). Load with
-- `tshark -X lua_script:yakv2.lua` or put the file into a Lua plugin folder
-- (see Help > About > Folders).

-- CRC-32 (IEEE 802.3, reflected, as zlib's crc32 from 0).
local crc_table = {}
for i = 0, 255 do
    local c = i
    for _ = 1, 8 do
        if bit32.band(c, 1) == 1 then
            c = bit32.bxor(0xEDB88320, bit32.rshift(c, 1))
        else
            c = bit32.rshift(c, 1)
        end
    end
    crc_table[i] = c
end

local function crc32(s)
    local c = 0xFFFFFFFF
    local band, bxor, rshift, byte = bit32.band, bit32.bxor, bit32.rshift, string.byte
    for i = 1, #s do
        c = bxor(crc_table[band(bxor(c, byte(s, i)), 0xFF)], rshift(c, 8))
    end
    return bxor(c, 0xFFFFFFFF)
end

-- Both protocols compute the packet CRC-32 with this value (0x59414B32,
-- least significant byte first) standing in the 4-byte checksum field at
-- offset 12.
local PLACEHOLDER = "\x32\x4b\x41\x59"

local function packet_crc(tvb, length)
    return crc32(tvb:raw(0, 12) .. PLACEHOLDER .. tvb:raw(16, length - 16))
end

local CHECKSUM_STATUS = { [0] = "Bad", [1] = "Good", [2] = "Unverified" }

-- The checksum at offset 12 of a packet of `length` bytes, the CRC it
-- should hold and whether it does; the expert info marks a bad one.
-- `f` and `e` are the protocol's fields and expert infos.
local function add_checksum(tree, tvb, length, f, e)
    local stored = tvb(12, 4):uint()
    local computed = packet_crc(tvb, length)
    local good = stored == computed
    local item = tree:add(f.checksum, tvb(12, 4))
    item:append_text(good and " [correct]" or " [incorrect]")
    tree:add(f.checksum_calculated, tvb(12, 4), computed):set_generated()
    tree:add(f.checksum_status, tvb(12, 4), good and 1 or 0):set_generated()
    if not good then
        item:add_proto_expert_info(e.checksum_bad,
            string.format("Bad checksum 0x%08x [should be 0x%08x]", stored, computed))
    end
    return good
end

-- The checksum field of a packet not wholly at hand (cut by the capture,
-- or never completed): shown, not judged.
local function add_checksum_unverified(tree, tvb, f)
    tree:add(f.checksum, tvb(12, 4)):append_text(" [unverified]")
    tree:add(f.checksum_status, tvb(12, 4), 2):set_generated()
end

---------------------------------------------------------------------------
-- YAK

local yak = Proto("yak", "YAK management protocol")

local YAK_CTRL_HDR = 16
local YAK_MAX_BODY = 8192 - YAK_CTRL_HDR
local CODE_BUSINESS = 5

local codes = {
    [1] = "Association request",
    [2] = "Association response",
    [5] = "Business",
    [6] = "Disassociation",
}
local flag_names = {
    [0] = "None",
    [2] = "PUSH",
    [3] = "PUSH reply",
    [4] = "PULL",
    [5] = "PULL reply",
}
local business_versions = { [1] = "YAKv1.0", [2] = "YAKv1.1" }

local yf = {
    major_ver = ProtoField.uint8("yak.major_ver", "Major version", base.DEC),
    minor_ver = ProtoField.uint8("yak.minor_ver", "Minor version", base.DEC),
    code = ProtoField.uint8("yak.code", "Control code", base.DEC, codes),
    reserved1 = ProtoField.uint8("yak.reserved1", "Reserved", base.HEX),
    size = ProtoField.uint16("yak.size", "Size", base.DEC, nil, nil,
        "Bytes after the control header: business header and payload"),
    reserved2 = ProtoField.uint8("yak.reserved2", "Reserved", base.HEX),
    error_code = ProtoField.uint8("yak.error_code", "Management error code", base.HEX),
    reserved3 = ProtoField.uint32("yak.reserved3", "Reserved", base.HEX),
    checksum = ProtoField.uint32("yak.checksum", "Checksum", base.HEX, nil, nil,
        "CRC-32 of the packet"),
    checksum_calculated = ProtoField.uint32("yak.checksum.calculated", "Calculated checksum", base.HEX),
    checksum_status = ProtoField.uint8("yak.checksum.status", "Checksum status", base.DEC, CHECKSUM_STATUS),
    type = ProtoField.uint8("yak.type", "Business type", base.DEC),
    ver = ProtoField.uint8("yak.ver", "Business header version", base.DEC, business_versions),
    opcode = ProtoField.uint16("yak.opcode", "Opcode", base.HEX, nil, nil,
        "Sent least significant byte first"),
    flags = ProtoField.uint8("yak.flags", "Flags", base.DEC, flag_names),
    business_error_code = ProtoField.uint8("yak.business_error_code", "Business error code", base.HEX),
    tid = ProtoField.uint16("yak.tid", "Transaction ID", base.DEC),
    transfer_checksum = ProtoField.uint32("yak.transfer_checksum", "Transfer checksum", base.HEX, nil, nil,
        "Announced CRC-32 of the whole request or reply payload"),
    total_size = ProtoField.uint32("yak.total_size", "Total size", base.DEC, nil, nil,
        "Size of the whole request or reply payload"),
    cursor = ProtoField.uint32("yak.cursor", "Cursor", base.DEC),
    payload_len = ProtoField.uint32("yak.payload_len", "Payload length", base.DEC),
    payload = ProtoField.bytes("yak.payload", "Payload"),
}
yak.fields = yf

local ye = {
    checksum_bad = ProtoExpert.new("yak.checksum.bad", "Bad checksum", expert.group.CHECKSUM, expert.severity.ERROR),
    short = ProtoExpert.new("yak.size.short", "Size smaller than the business header",
        expert.group.MALFORMED, expert.severity.ERROR),
    too_large = ProtoExpert.new("yak.size.too_large", "Size above 8176: more than a receiver can hold",
        expert.group.PROTOCOL, expert.severity.WARN),
    unknown_ver = ProtoExpert.new("yak.ver.unknown", "Unknown business header version",
        expert.group.PROTOCOL, expert.severity.WARN),
    error = ProtoExpert.new("yak.error", "Error code set", expert.group.RESPONSE_CODE, expert.severity.WARN),
}
yak.experts = ye

yak.prefs.tcp_port = Pref.uint("TCP port", 20002, "TCP port of YAK conversations")

local function name_of(table_, value)
    return table_[value] or string.format("Unknown (%d)", value)
end

-- Business header form: the `ver` byte says; for an unknown one the
-- control header's minor version decides (0 is YAKv1.0).
local function business_header_size(tvb)
    local ver = tvb(17, 1):uint()
    if ver == 1 then
        return 8, true
    elseif ver == 2 then
        return 20, true
    end
    return tvb(1, 1):uint() == 0 and 8 or 20, false
end

-- A business packet whose size is more than a receiver can hold: only its
-- control header, flagged there. The receiver gives up on the stream at
-- this point, and so does the dissector (no reassembly on the size).
local function dissect_yak_too_large(tvb, tree)
    local ctrl = tree:add(tvb(0, YAK_CTRL_HDR), "Control header")
    ctrl:add(yf.major_ver, tvb(0, 1))
    ctrl:add(yf.minor_ver, tvb(1, 1))
    ctrl:add(yf.code, tvb(2, 1))
    ctrl:add(yf.reserved1, tvb(3, 1))
    local size = tvb(4, 2):uint()
    ctrl:add(yf.size, tvb(4, 2)):add_proto_expert_info(ye.too_large)
    ctrl:add(yf.reserved2, tvb(6, 1))
    ctrl:add(yf.error_code, tvb(7, 1))
    ctrl:add(yf.reserved3, tvb(8, 4))
    add_checksum_unverified(ctrl, tvb, yf)
    if tvb:len() > YAK_CTRL_HDR then
        tree:add(yf.payload, tvb(YAK_CTRL_HDR))
    end
    return string.format("Business size=%d [too large, not reassembled]", size)
end

local function dissect_yak_business(tvb, tree)
    local size = tvb(4, 2):uint()
    local length = YAK_CTRL_HDR + size

    local ctrl = tree:add(tvb(0, YAK_CTRL_HDR), "Control header")
    ctrl:add(yf.major_ver, tvb(0, 1))
    ctrl:add(yf.minor_ver, tvb(1, 1))
    ctrl:add(yf.code, tvb(2, 1))
    ctrl:add(yf.reserved1, tvb(3, 1))
    local size_item = ctrl:add(yf.size, tvb(4, 2))
    ctrl:add(yf.reserved2, tvb(6, 1))
    local err_item = ctrl:add(yf.error_code, tvb(7, 1))
    ctrl:add(yf.reserved3, tvb(8, 4))
    local good = add_checksum(ctrl, tvb, length, yf, ye)
    if tvb(7, 1):uint() ~= 0 then
        err_item:add_proto_expert_info(ye.error, string.format("Management error code 0x%02X", tvb(7, 1):uint()))
    end
    if size > YAK_MAX_BODY then
        size_item:add_proto_expert_info(ye.too_large)
    end

    local summary = "Business"
    if size < 2 then
        size_item:add_proto_expert_info(ye.short)
        return summary .. " (short)", good
    end
    local hdr_size, known = business_header_size(tvb)
    local biz = tree:add(tvb(YAK_CTRL_HDR, math.min(hdr_size, size)),
        hdr_size == 8 and "Business header (YAKv1.0)" or "Business header (YAKv1.1)")
    biz:add(yf.type, tvb(16, 1))
    local ver_item = biz:add(yf.ver, tvb(17, 1))
    if not known then
        ver_item:add_proto_expert_info(ye.unknown_ver)
    end
    if size < hdr_size then
        size_item:add_proto_expert_info(ye.short)
        return summary .. " (short)", good
    end
    local opcode = tvb(18, 2):le_uint()
    local flags = tvb(20, 1):uint()
    local tid = tvb(22, 2):uint()
    biz:add_le(yf.opcode, tvb(18, 2))
    biz:add(yf.flags, tvb(20, 1))
    local berr = biz:add(yf.business_error_code, tvb(21, 1))
    biz:add(yf.tid, tvb(22, 2))
    if tvb(21, 1):uint() ~= 0 then
        berr:add_proto_expert_info(ye.error, string.format("Business error code 0x%02X", tvb(21, 1):uint()))
    end
    if hdr_size == 8 then
        summary = string.format("YAKv1.0 opcode=0x%04x tid=%d", opcode, tid)
    else
        local cursor = tvb(32, 4):uint()
        biz:add(yf.transfer_checksum, tvb(24, 4))
        biz:add(yf.total_size, tvb(28, 4))
        biz:add(yf.cursor, tvb(32, 4))
        summary = string.format("%s opcode=0x%04x tid=%d cursor=%d total=%d", name_of(flag_names, flags),
            opcode, tid, cursor, tvb(28, 4):uint())
    end
    local payload_len = size - hdr_size
    local at = YAK_CTRL_HDR + hdr_size
    tree:add(yf.payload_len, tvb(4, 2), payload_len):set_generated()
    if payload_len > 0 then
        tree:add(yf.payload, tvb(at, payload_len))
    end
    summary = summary .. string.format(" len=%d", payload_len)
    if tvb(7, 1):uint() ~= 0 then
        summary = summary .. string.format(" [management error 0x%02X]", tvb(7, 1):uint())
    end
    if tvb(21, 1):uint() ~= 0 then
        summary = summary .. string.format(" [business error 0x%02X]", tvb(21, 1):uint())
    end
    if not good then
        summary = summary .. " [bad checksum]"
    end
    return summary, good
end

-- One whole YAK packet in `tvb`; returns a line for the Info column.
local function dissect_yak_packet(tvb, pinfo, tree)
    local code = tvb(2, 1):uint()
    local item = tree:add(yak, tvb(), "YAK, " .. name_of(codes, code))
    if code ~= CODE_BUSINESS then
        -- A control packet: four bytes, no size and no checksum.
        item:add(yf.major_ver, tvb(0, 1))
        item:add(yf.minor_ver, tvb(1, 1))
        item:add(yf.code, tvb(2, 1))
        item:add(yf.reserved1, tvb(3, 1))
        return string.format("%s v%d.%d", name_of(codes, code), tvb(0, 1):uint(), tvb(1, 1):uint())
    end
    local summary
    if tvb(4, 2):uint() > YAK_MAX_BODY then
        summary = dissect_yak_too_large(tvb, item)
    else
        summary = dissect_yak_business(tvb, item)
    end
    item:append_text(", " .. summary)
    return summary
end

function yak.dissector(tvb, pinfo, tree)
    local total = tvb:len()
    if total ~= tvb:reported_len() then
        return 0 -- cut short by the capture: nothing to reassemble from
    end
    local offset = 0
    local lines = {}
    while offset < total do
        local left = total - offset
        local need
        if left < 4 then
            need = DESEGMENT_ONE_MORE_SEGMENT
        elseif tvb(offset + 2, 1):uint() ~= CODE_BUSINESS then
            need = 4
        elseif left < 6 then
            need = DESEGMENT_ONE_MORE_SEGMENT
        elseif tvb(offset + 4, 2):uint() > YAK_MAX_BODY then
            -- Its header, then the rest of the segment, and no more.
            need = left >= YAK_CTRL_HDR and left or YAK_CTRL_HDR
        else
            need = YAK_CTRL_HDR + tvb(offset + 4, 2):uint()
        end
        if need == DESEGMENT_ONE_MORE_SEGMENT or need > left then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = need == DESEGMENT_ONE_MORE_SEGMENT and need or need - left
            break
        end
        lines[#lines + 1] = dissect_yak_packet(tvb(offset, need):tvb(), pinfo, tree)
        offset = offset + need
    end
    if #lines > 0 then
        pinfo.cols.protocol = "YAK"
        local dir = pinfo.dst_port == yak.prefs.tcp_port and "→" or "←"
        pinfo.cols.info = dir .. " " .. table.concat(lines, "; ")
    end
    return total
end

---------------------------------------------------------------------------
-- LUX

local lux = Proto("lux", "LUX datagram protocol")

local LUX_HDR = 16

local lf = {
    version = ProtoField.uint8("lux.version", "Version", base.DEC),
    opaque1 = ProtoField.uint8("lux.opaque1", "Opaque (byte 1)", base.HEX),
    opcode = ProtoField.uint16("lux.opcode", "Opcode", base.HEX),
    size = ProtoField.uint16("lux.size", "Size", base.DEC, nil, nil, "Payload bytes after the header"),
    opaque6 = ProtoField.uint8("lux.opaque6", "Opaque (byte 6)", base.HEX),
    error_code = ProtoField.uint8("lux.error_code", "Error code", base.HEX),
    opaque8 = ProtoField.uint32("lux.opaque8", "Opaque (bytes 8-11)", base.HEX),
    checksum = ProtoField.uint32("lux.checksum", "Checksum", base.HEX, nil, nil, "CRC-32 of the datagram"),
    checksum_calculated = ProtoField.uint32("lux.checksum.calculated", "Calculated checksum", base.HEX),
    checksum_status = ProtoField.uint8("lux.checksum.status", "Checksum status", base.DEC, CHECKSUM_STATUS),
    payload = ProtoField.bytes("lux.payload", "Payload"),
}
lux.fields = lf

local le = {
    checksum_bad = ProtoExpert.new("lux.checksum.bad", "Bad checksum", expert.group.CHECKSUM, expert.severity.ERROR),
    size_mismatch = ProtoExpert.new("lux.size.mismatch", "Size disagrees with the datagram length",
        expert.group.MALFORMED, expert.severity.ERROR),
    short = ProtoExpert.new("lux.short", "Datagram shorter than the LUX header",
        expert.group.MALFORMED, expert.severity.ERROR),
    cut = ProtoExpert.new("lux.cut", "Datagram cut by the capture's snap length: checksum not verified",
        expert.group.UNDECODED, expert.severity.NOTE),
    error = ProtoExpert.new("lux.error", "Error code set", expert.group.RESPONSE_CODE, expert.severity.WARN),
}
lux.experts = le

lux.prefs.udp_port = Pref.uint("UDP port", 20002, "UDP port of LUX exchanges")

function lux.dissector(tvb, pinfo, tree)
    local n = tvb:len()              -- captured
    local length = tvb:reported_len() -- sent
    local cut = n < length
    pinfo.cols.protocol = "LUX"
    local kind = pinfo.dst_port == lux.prefs.udp_port and "Request" or "Reply"
    local item = tree:add(lux, tvb(), "LUX " .. kind)
    if cut then
        item:add_proto_expert_info(le.cut,
            string.format("Datagram cut by the capture: %d of its %d bytes", n, length))
    end
    if length < LUX_HDR then
        item:add_proto_expert_info(le.short)
        pinfo.cols.info = string.format("%s (short, %d bytes)", kind, length)
        return n
    end
    if n < LUX_HDR then
        pinfo.cols.info = string.format("%s (cut by the capture, %d of %d bytes)", kind, n, length)
        return n
    end
    local opcode = tvb(2, 2):uint()
    local size = tvb(4, 2):uint()

    item:add(lf.version, tvb(0, 1))
    item:add(lf.opaque1, tvb(1, 1))
    item:add(lf.opcode, tvb(2, 2))
    local size_item = item:add(lf.size, tvb(4, 2))
    if length ~= LUX_HDR + size then
        size_item:add_proto_expert_info(le.size_mismatch,
            string.format("Size %d but the datagram carries %d payload bytes", size, length - LUX_HDR))
    end
    item:add(lf.opaque6, tvb(6, 1))
    local err_item = item:add(lf.error_code, tvb(7, 1))
    if tvb(7, 1):uint() ~= 0 then
        err_item:add_proto_expert_info(le.error, string.format("Error code 0x%02X", tvb(7, 1):uint()))
    end
    item:add(lf.opaque8, tvb(8, 4))
    local good = true
    if cut then
        add_checksum_unverified(item, tvb, lf)
    else
        good = add_checksum(item, tvb, n, lf, le)
    end
    if n > LUX_HDR then
        item:add(lf.payload, tvb(LUX_HDR, n - LUX_HDR))
    end
    local info = string.format("%s opcode=0x%04x size=%d error=0x%02x", kind, opcode, size, tvb(7, 1):uint())
    if length ~= LUX_HDR + size then
        info = info .. " [size mismatch]"
    end
    if cut then
        info = info .. " [cut by the capture]"
    elseif not good then
        info = info .. " [bad checksum]"
    end
    pinfo.cols.info = info
    item:append_text(string.format(", opcode 0x%04x, size %d", opcode, size))
    return n
end

---------------------------------------------------------------------------
-- Registration, moved when a port preference changes.

local registered = { yak = nil, lux = nil }

local function register(table_name, proto, key, port)
    local t = DissectorTable.get(table_name)
    if registered[key] then
        t:remove(registered[key], proto)
    end
    t:add(port, proto)
    registered[key] = port
end

function yak.prefs_changed()
    register("tcp.port", yak, "yak", yak.prefs.tcp_port)
end

function lux.prefs_changed()
    register("udp.port", lux, "lux", lux.prefs.udp_port)
end

register("tcp.port", yak, "yak", yak.prefs.tcp_port)
register("udp.port", lux, "lux", lux.prefs.udp_port)
