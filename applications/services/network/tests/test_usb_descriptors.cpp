// The adapter's descriptors, its vendor requests and its settings file.
#include <usb_descriptors.h>
#include <usb_network.h>

#include <gtest/gtest.h>
#include <vuxo/core/log.h>

#include <cstring>
#include <string>

namespace {

// Checks the adapter's USB descriptors by their byte offsets, then its answers to vendor requests,
// then the settings read from JSON text. The descriptor tests call the usb_srv functions directly,
// and one more goes through the device layer's table to show that both give the same answers.
// Multi-byte fields are read with le16, since USB sends the low byte first. The settings tests
// start from the defaults for each text, so a value that is refused shows up as its default.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

TEST(UsbDescriptors, LengthsAndSpeeds) {
    const uint8_t* d = usb_srv_device_descriptor();
    EXPECT_EQ(d[0], 18);
    // Version 2.10 matters: a host asks for the BOS descriptor only when the version is above
    // 2.00.
    EXPECT_EQ(le16(d + 2), 0x0210);
    EXPECT_EQ(d[4], 0xEF);
    EXPECT_EQ(d[17], 1);
    EXPECT_EQ(usb_srv_qualifier_descriptor()[0], 10);
    EXPECT_EQ(usb_srv_qualifier_descriptor()[1], 6);

    // An other-speed descriptor has type 7 and carries the bulk size of the speed not in use: at
    // high speed it says 64, at full speed 512.
    struct Case {
        bool high, other;
        uint8_t type;
        uint16_t bulk;
    };
    for(const Case c :
        {Case{false, false, 2, 64}, Case{true, false, 2, 512}, Case{true, true, 7, 64}, Case{false, true, 7, 512}}) {
        const uint8_t* cfg = usb_srv_configuration_descriptor(0, c.high, c.other);
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(cfg[1], c.type);
        EXPECT_EQ(le16(cfg + 2), 94);
        // Walk the descriptors: they add up to exactly 94 bytes.
        size_t at = 0, endpoints = 0;
        while(at < 94) {
            // A zero length would keep the walk on the same byte for ever, so the test stops here.
            ASSERT_GT(cfg[at], 0);
            // Type 5 is an endpoint, and a 2 in its attribute byte means bulk. The remaining one
            // is the interrupt endpoint.
            if(cfg[at + 1] == 5) {
                endpoints++;
                if(cfg[at + 3] == 2) {
                    EXPECT_EQ(le16(cfg + at + 4), c.bulk);
                } else {
                    EXPECT_EQ(cfg[at + 6], 10); // the interrupt endpoint's interval
                }
            }
            if(cfg[at + 1] == 0x24 && cfg[at + 2] == 0x0F) {
                // The largest Ethernet frame: 1500 bytes of data and a 14-byte header.
                EXPECT_EQ(le16(cfg + at + 8), 1514);
            }
            at += cfg[at];
        }
        // A wrong length in any descriptor makes the walk end past 94 or read a type from the
        // wrong place.
        EXPECT_EQ(at, 94u);
        EXPECT_EQ(endpoints, 3u);
    }
    EXPECT_EQ(usb_srv_configuration_descriptor(1, true, false), nullptr);

    const uint8_t* bos = usb_srv_bos_descriptor();
    EXPECT_EQ(le16(bos + 2), 64);
    // The three capabilities start at 5, 5 + 24 = 29 and 29 + 28 = 57. With the 5-byte header
    // their lengths add up to the total of 64.
    EXPECT_EQ(bos[5] + bos[29] + bos[57], 24 + 28 + 7);
    // The length of the Microsoft OS 2.0 set, 24 bytes into the second capability. It must agree
    // with the size of the set the vendor request returns.
    EXPECT_EQ(le16(bos + 5 + 24 + 24), 178);
}

TEST(UsbDescriptors, Strings) {
    uint8_t out[2 + 2 * USB_SRV_STRING_CHARS_MAX];
    ASSERT_NE(usb_srv_string_descriptor(0, out), nullptr);
    // String 0 is not text but the list of languages: a 2-byte header and one language id.
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(le16(out + 2), 0x0409);
    ASSERT_NE(usb_srv_string_descriptor(2, out), nullptr);
    // Two header bytes, then two for each of the 21 characters: 44.
    EXPECT_EQ(out[0], 2 + 2 * strlen("TAZU Bar USB Ethernet"));
    EXPECT_EQ(out[1], 3);
    EXPECT_EQ(out[2], 'T');
    EXPECT_EQ(out[3], 0);
    ASSERT_NE(usb_srv_string_descriptor(3, out), nullptr);
    EXPECT_EQ(out[0], 2 + 2 * 24); // the unique id in lower-case hex
    ASSERT_NE(usb_srv_string_descriptor(5, out), nullptr);
    EXPECT_EQ(out[0], 2 + 2 * 12); // the USB MAC address in upper-case hex
    for(int i = 0; i < 12; i++) EXPECT_TRUE(isxdigit(out[2 + 2 * i]) && !islower(out[2 + 2 * i]));
    EXPECT_EQ(usb_srv_string_descriptor(6, out), nullptr);
    EXPECT_EQ(usb_srv_string_descriptor(255, out), nullptr);
}

TEST(UsbDescriptors, VendorRequests) {
    uint8_t buffer[80];
    const uint8_t* data;
    size_t size;
    // 0xC0 is a vendor request that reads from the device. Code 1 asks for the URL descriptor.
    UsbSetupPacket webusb{0xC0, 1, 0, 2, 255};
    ASSERT_TRUE(usb_srv_vendor_request(UsbControlStageSetup, &webusb, "desk1", buffer, &data, &size));
    // 3 header bytes, 5 for the host name and 6 for ".local".
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(data[0], 14);
    EXPECT_EQ(data[1], 3);
    EXPECT_EQ(data[2], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data + 3), size - 3), "desk1.local");

    UsbSetupPacket msos{0xC0, 2, 0, 7, 0xFFFF};
    ASSERT_TRUE(usb_srv_vendor_request(UsbControlStageSetup, &msos, "desk1", buffer, &data, &size));
    EXPECT_EQ(size, 178u);
    EXPECT_EQ(le16(data + 8), 178);
    // The compatible ID's text starts at 30: the 10-byte set header, two 8-byte subset headers and
    // 4 bytes of its own length and type.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data + 30), 6), "WINNCM");
    msos.wLength = 10; // the host asks for the header first
    ASSERT_TRUE(usb_srv_vendor_request(UsbControlStageSetup, &msos, "desk1", buffer, &data, &size));
    // The answer is cut to the 10 bytes asked for, enough for the host to learn the full length.
    EXPECT_EQ(size, 10u);

    // Each request has one thing wrong: an index other than 7, an unknown code, and a standard
    // request type instead of a vendor one.
    UsbSetupPacket other_index{0xC0, 2, 0, 6, 255}, other_code{0xC0, 3, 0, 7, 255}, standard{0x80, 1, 0, 2, 255};
    EXPECT_FALSE(usb_srv_vendor_request(UsbControlStageSetup, &other_index, "desk1", buffer, &data, &size));
    EXPECT_FALSE(usb_srv_vendor_request(UsbControlStageSetup, &other_code, "desk1", buffer, &data, &size));
    EXPECT_FALSE(usb_srv_vendor_request(UsbControlStageSetup, &standard, "desk1", buffer, &data, &size));
    // After the setup stage any request is accepted with no data, even the one refused just above.
    EXPECT_TRUE(usb_srv_vendor_request(UsbControlStageAck, &standard, "desk1", buffer, &data, &size));
    EXPECT_EQ(size, 0u);
}

// The table the device layer answers from: the same descriptors, the host name as context.
TEST(UsbDescriptors, DeviceLayerTable) {
    const UsbDeviceDescriptors* t = usb_srv_descriptors();
    char hostname[] = "desk1";
    // Pointers are compared, not contents: the table must hand out the very same constant data.
    EXPECT_EQ(t->device(hostname), usb_srv_device_descriptor());
    EXPECT_EQ(t->qualifier(hostname), usb_srv_qualifier_descriptor());
    EXPECT_EQ(t->bos(hostname), usb_srv_bos_descriptor());
    EXPECT_EQ(t->configuration(0, true, true, hostname), usb_srv_configuration_descriptor(0, true, true));
    EXPECT_EQ(t->configuration(1, true, false, hostname), nullptr);
    uint8_t out[USB_DEVICE_STRING_BUFFER];
    ASSERT_NE(t->string(1, 0x0409, out, hostname), nullptr);
    EXPECT_EQ(out[0], 2 + 2 * 7); // "Zembrik"
    EXPECT_EQ(t->string(6, 0x0409, out, hostname), nullptr);
    const UsbSetupPacket webusb{0xC0, 1, 1, 2, 255};
    const uint8_t* data;
    size_t size;
    ASSERT_TRUE(t->vendor_request(UsbControlStageSetup, &webusb, &data, &size, hostname));
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data + 3), size - 3), "desk1.local");
}

std::string log_text;
void capture(const uint8_t* data, size_t size, void*) {
    log_text.append(reinterpret_cast<const char*>(data), size);
}

// The defaults go in first because the parser leaves alone what the text does not set or sets
// wrongly.
UsbNetworkSettings parse(const std::string& text) {
    UsbNetworkSettings s;
    usb_network_settings_defaults(&s);
    usb_network_settings_parse(&s, text.data(), text.size());
    return s;
}

bool same(const UsbNetworkIp& ip, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return ip.a == a && ip.b == b && ip.c == c && ip.d == d;
}

TEST(UsbNetworkSettings, FileValuesAndDefaults) {
    UsbNetworkSettings s = parse("{\"hostname\":\"desk1\",\"ip\":\"10.0.4.254\",\"netmask\":\"255.255.0.0\"}");
    EXPECT_STREQ(s.hostname, "desk1");
    EXPECT_TRUE(same(s.address.ip, 10, 0, 4, 254));
    EXPECT_TRUE(same(s.address.netmask, 255, 255, 0, 0));
    // The text has no gateway, so this is the default.
    EXPECT_TRUE(same(s.address.gateway, 0, 0, 0, 0));

    // Each wrong value keeps its default alone.
    const char* bad[] = {
        "{\"ip\":\"10.0.4\"}",
        "{\"ip\":\"10.0.4.256\"}",
        "{\"ip\":\"10.0.4.1x\"}",
        "{\"ip\":\"10..4.1\"}",
        "{\"ip\":\"0010.0.4.1\"}",
        "{\"ip\":10}",
        "{\"ip\":\"-1.0.4.1\"}",
        "{\"netmask\":\"255.0.255.0\"}",
        "{\"hostname\":\"\"}",
        "{\"hostname\":7}",
        "{\"hostname\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"}", // 64 characters
    };
    // Host name, address and netmask are all checked after each text, so one bad value may not
    // disturb the others.
    for(const char* text : bad) {
        s = parse(text);
        EXPECT_STREQ(s.hostname, "zadidiz") << text;
        EXPECT_TRUE(same(s.address.ip, 10, 0, 4, 20)) << text;
        EXPECT_TRUE(same(s.address.netmask, 255, 255, 255, 0)) << text;
    }
    log_text.clear();
    // Text that is not valid JSON leaves the defaults and must say so in the log. The handler is
    // in place for this one call only.
    vuxo_log_add_handler({capture, nullptr});
    s = parse("{\"ip\":");
    vuxo_log_remove_handler({capture, nullptr});
    EXPECT_TRUE(same(s.address.ip, 10, 0, 4, 20));
    EXPECT_NE(log_text.find("Failed to parse settings file"), std::string::npos);
}

} // namespace
