// The torture messages of RFC 4475 (sections 3.1 and 3.3, written from its
// descriptions), what a SIP stack answers to each over a stream transport, and
// the pieces that write them, send them and read the answers.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace TortureMessages
{

// Lines end in CRLF; "[len]" becomes the body's length; <NUL>, <BEL> and <DEL>
// stand for those bytes.
inline std::string wire(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\r\n";
        else
            out += c;
    }
    for (auto [name, byte] : {std::pair<const char*, char>{"<NUL>", '\0'}, {"<BEL>", '\a'}, {"<DEL>", '\x7f'}})
        for (size_t at = out.find(name); at != std::string::npos; at = out.find(name))
            out.replace(at, strlen(name), 1, byte);
    size_t blank = out.find("\r\n\r\n");
    size_t length = blank == std::string::npos ? 0 : out.size() - blank - 4;
    for (size_t at = out.find("[len]"); at != std::string::npos; at = out.find("[len]"))
        out.replace(at, 5, std::to_string(length));
    return out;
}

inline const std::string kSdp = R"(
v=0
o=mhandley 29739 7272939 IN IP4 192.0.2.1
s=-
c=IN IP4 192.0.2.1
t=0 0
m=audio 49217 RTP/AVP 0 12
m=video 3227 RTP/AVP 31
a=rtpmap:31 LPC
)";

struct TortureCase
{
    const char* name;
    std::string message;
    const char* answers;  // the status codes allowed, "|" between them; NONE for no answer
    const char* contains; // a text the answer must hold, or ""
};

inline std::vector<TortureCase> cases()
{
    return {
        // --- 3.1.1: valid messages, taken ---
        {"wsinv", R"(INVITE sip:vivekg@chair-dnrc.example.com;unknownparam SIP/2.0
TO :
 sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n
from   : "J Rosenberg \\\""       <sip:jdrosen@example.com>
  ;
  tag = 98asjd8
MaX-fOrWaRdS: 0068
Call-ID: wsinv.ndaksdj@192.0.2.1
Content-Length   : [len]
cseq: 0009
  INVITE
Via  : SIP  /   2.0
 /TCP
    192.0.2.2;branch=390skdjuw
s :
NewFangledHeader:   newfangled value
 continued newfangled value
UnknownHeaderWithUnusualValue: ;;,,;;,;
Content-Type: application/sdp
Route:
 <sip:services.example.com;lr;unknownwith=value;unknown-param>
v:  SIP  / 2.0  / TCP     spindle.example.com   ;
  branch  =   z9hG4bK9ikj8  ,
 SIP  /    2.0   / UDP  192.168.255.111   ; branch=
 z9hG4bK30239
m:"Quoted string \"\"" <sip:jdrosen@example.com> ; newparam =
      newvalue ;
  secondparam ; q = 0.33
)" + kSdp,
         "100", ""},
        {"intmeth", R"(!interesting-Method0123456789_*+`.%indeed'~ sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*:&it+has=1,weird!*pas$wo~d_too.(doesn't-it)@example.com SIP/2.0
Via: SIP/2.0/TCP host1.example.com;branch=z9hG4bK-.!%66*_+`'~
To: "BEL:\<BEL> NUL:\<NUL> DEL:\<DEL>" <sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*@example.com>
From: token1~` token2'+_ token3*%!.- <sip:mundane@example.com>;fromParam''~+*_!.-%="работающий";tag=_token~1'+`*%!-.
Call-ID: intmeth.word%ZK-!.*_+'@word`~)(><:\/"][?}{
CSeq: 139122385 !interesting-Method0123456789_*+`.%indeed'~
Max-Forwards: 255
extensionHeader-!.%*+_`'~:﻿大停電
Content-Length: 0

)",
         "405|501", ""},
        {"esc01", R"(INVITE sip:sips%3Auser%40example.com@example.net SIP/2.0
To: sip:%75se%72@example.com
From: <sip:I%20have%20spaces@example.net>;tag=938
Max-Forwards: 87
i: esc01.239409asdfakjkn23onasd0-3234
CSeq: 234234 INVITE
Via: SIP/2.0/TCP host5.example.net;branch=z9hG4bKkdjuw
C: application/sdp
Contact:
  <sip:cal%6Cer@host5.example.net;%6C%72;n%61me=v%61lue%25%34%31>
Content-Length: [len]
)" + kSdp,
         "100", ""},
        {"escnull", R"(REGISTER sip:example.com SIP/2.0
To: sip:null-%00-null@example.com
From: sip:null-%00-null@example.com;tag=839923423
Max-Forwards: 70
Call-ID: escnull.39203ndfvkjdasfkq3w4otrq0adsfdfnavd
CSeq: 14398234 REGISTER
Via: SIP/2.0/TCP host5.example.com;branch=z9hG4bKkdjuw
Contact: <sip:%00@host5.example.com>
Contact: <sip:%00%00@host5.example.com>
L:0

)",
         "405", ""}, // no registrar here
        {"esc02", R"(RE%47IST%45R sip:registrar.example.com SIP/2.0
To: "%Z%45" <sip:resource@example.com>
From: "%Z%45" <sip:resource@example.com>;tag=f232jadfj23
Call-ID: esc02.asdfnqwo34rq23i34jrjasdcnl23nrlknsdf
Via: SIP/2.0/TCP host.example.com;branch=z9hG4bK209323
CSeq: 29344 RE%47IST%45R
Max-Forwards: 70
Contact: <sip:alias1@host1.example.com>
C%6Fntact: <sip:alias2@host2.example.com>
Contact: <sip:alias3@host3.example.com>
l: 0

)",
         "405|501", ""},
        {"lwsdisp", R"(OPTIONS sip:user@example.com SIP/2.0
To: sip:user@example.com
From: caller<sip:caller@example.com>;tag=323
Max-Forwards: 70
Call-ID: lwsdisp.1234abcd@funky.example.com
CSeq: 60 OPTIONS
Via: SIP/2.0/TCP funky.example.com;branch=z9hG4bKkdjuw
l: 0

)",
         "200", ""},
        {"longreq", "INVITE sip:user@example.com SIP/2.0\nTo: \"I have a user name of " + std::string(200, 'x') +
                        " proportion\" <sip:user@example.com:6000;unknownparam=" + std::string(120, 'v') +
                        ";longparam" + std::string(60, 'p') + ">\nFrom: sip:caller@example.net;tag=12982982\n"
                        "Max-Forwards: 68\nCall-ID: longreq." + std::string(200, 'c') + "\nCSeq: 1 INVITE\n"
                        "Unknown-" + std::string(100, 'L') + ": unknown-" + std::string(150, 'v') + "; unknown-" +
                        std::string(80, 'n') + " = unknown-" + std::string(80, 'w') + "\n" +
                        [] {
                            std::string vias;
                            for (int i = 33; i >= 2; --i)
                                vias += (i % 3 == 0 ? "v: " : i % 3 == 1 ? "Via: " : "V: ") +
                                        std::string("SIP/2.0/TCP sip") + std::to_string(i) + ".example.com\n";
                            return vias;
                        }() +
                        "Via: SIP/2.0/TCP sip1.example.com;branch=z9hG4bK" + std::string(60, 'b') + "\n"
                        "Contact: <sip:amazinglylongcallername" + std::string(60, 'a') + "@host5.example.net>\n"
                        "Content-Type: application/sdp\nl: [len]\n" + kSdp,
         "100", ""},
        {"dblreq", R"(REGISTER sip:example.com SIP/2.0
To: sip:j.user@example.com
From: sip:j.user@example.com;tag=43251j3j324
Max-Forwards: 8
I: dblreq.0ha0isndaksdj99sdfafnl3lk233412
Contact: sip:j.user@host.example.com
CSeq: 8 REGISTER
Via: SIP/2.0/TCP 192.0.2.125;branch=z9hG4bKkdjuw23492
Content-Length: 0


INVITE sip:joe@example.com SIP/2.0
t: sip:joe@example.com
From: sip:caller@example.net;tag=141334
Max-Forwards: 8
Call-ID: dblreq.0ha0isnda977644900765@192.0.2.15
CSeq: 8 INVITE
Via: SIP/2.0/TCP 192.0.2.15;branch=z9hG4bKkdjuw380234
Content-Type: application/sdp
Content-Length: 0

)",
         "405", ""},
        {"semiuri", R"(OPTIONS sip:user;par=u%40example.net@example.com SIP/2.0
To: sip:j_user@example.com
From: sip:caller@example.org;tag=33242
Max-Forwards: 3
Call-ID: semiuri.0ha0isndaksdj
CSeq: 8 OPTIONS
Accept: application/sdp, application/pkcs7-mime,
        multipart/mixed, multipart/signed,
        message/sip, message/sipfrag
Via: SIP/2.0/TCP 192.0.2.1;branch=z9hG4bKkdjuw
l: 0

)",
         "200", ""},
        {"transports", R"(OPTIONS sip:user@example.com SIP/2.0
To: sip:user@example.com
From: <sip:caller@example.com>;tag=323
Max-Forwards: 70
Call-ID:  transports.kijh4akdnaqjkwendsasfdj
Accept: application/sdp
CSeq: 60 OPTIONS
Via: SIP/2.0/TCP t1.example.com;branch=z9hG4bKkdjuw
Via: SIP/2.0/SCTP t2.example.com;branch=z9hG4bKklasjdhf
Via: SIP/2.0/TLS t3.example.com;branch=z9hG4bK2980unddj
Via: SIP/2.0/UNKNOWN t4.example.com;branch=z9hG4bKasd0f3en
Via: SIP/2.0/TCP t5.example.com;branch=z9hG4bK0a9idfnee
l: 0

)",
         "200", ""},
        {"mpart01", R"(INVITE sip:j.user@example.com SIP/2.0
Via: SIP/2.0/TCP 192.0.2.1:5060;branch=z9hG4bK-mpart01
Max-Forwards: 70
To: <sip:j.user@example.com>
From: <sip:caller@example.net>;tag=2fb0dcc9
Call-ID: mpart01.3d9485ad0c49859b@Zmx1ZmZ5LW1hYy0xNi5sb2NhbA..
CSeq: 1 INVITE
Contact: <sip:caller@192.0.2.1:5060>
Content-Type: multipart/mixed;boundary=7a9cbec02ceef655
Content-Length: [len]

--7a9cbec02ceef655
Content-Type: application/sdp
Content-Transfer-Encoding: binary

v=0
o=mhandley 29739 7272939 IN IP4 192.0.2.1
s=-
c=IN IP4 192.0.2.1
t=0 0
m=audio 49217 RTP/AVP 0 12

--7a9cbec02ceef655
Content-Type: application/octet-stream
Content-Transfer-Encoding: binary

0R<NUL>A6<BEL>*:H
--7a9cbec02ceef655--
)",
         "100", ""},
        {"unreason", R"(SIP/2.0 200 = 2**3 * 5**2 но сто девяносто девять - простое
Via: SIP/2.0/TCP 192.0.2.198;branch=z9hG4bK1324923
Call-ID: unreason.1234ksdfak3j2erwedfsASdf
CSeq: 35 INVITE
From: sip:user@example.com;tag=11141343
To: sip:user@example.edu;tag=2229
Content-Length: [len]
Content-Type: application/sdp
Contact: <sip:user@host198.example.com>
)" + kSdp,
         "NONE", ""},
        {"noreason", R"(SIP/2.0 100 
Via: SIP/2.0/TCP 192.0.2.105;branch=z9hG4bK2398ndaoe
Call-ID: noreason.asndj203insdf99223ndf
CSeq: 35 INVITE
From: <sip:user@example.com>;tag=39ansfi3
To: <sip:user@example.edu>;tag=902jndnke3
Content-Length: 0
Contact: <sip:user@host105.example.com>

)",
         "NONE", ""},
        // --- 3.1.2: invalid messages ---
        {"badinv01", R"(INVITE sip:user@example.com SIP/2.0
To: sip:j.user@example.com
From: sip:caller@example.net;tag=134161461246
Max-Forwards: 7
Call-ID: badinv01.0ha0isndaksdjasdf3234nas
CSeq: 8 INVITE
Via: SIP/2.0/TCP 192.0.2.15;;,;,,
Contact: "Joe" <sip:joe@example.org>;;;;
Content-Length: [len]
Content-Type: application/sdp
)" + kSdp,
         "400", "Malformed Via"},
        // Over a stream the declared length is awaited: nothing comes back.
        {"clerr", R"(INVITE sip:user@example.com SIP/2.0
Max-Forwards: 80
To: sip:j.user@example.com
From: sip:caller@example.net;tag=93942939o2
Contact: <sip:caller@hungry.example.net>
Call-ID: clerr.0ha0isndaksdjweiafasdk3
CSeq: 8 INVITE
Via: SIP/2.0/TCP host5.example.com;branch=z9hG4bK-39234-23523
Content-Type: application/sdp
Content-Length: 9999
)" + kSdp,
         "NONE", ""},
        {"ncl", R"(INVITE sip:user@example.com SIP/2.0
Max-Forwards: 254
To: sip:j.user@example.com
From: sip:caller@example.net;tag=32394234
Call-ID: ncl.0ha0isndaksdj2193423r542w35
CSeq: 0 INVITE
Via: SIP/2.0/TCP 192.0.2.53;branch=z9hG4bKkdjuw
Contact: <sip:caller@example53.example.net>
Content-Type: application/sdp
Content-Length: -999
)" + kSdp,
         "400", "Bad Content-Length"},
        {"scalarlg", R"(REGISTER sip:example.com SIP/2.0
Via: SIP/2.0/TCP host129.example.com;branch=z9hG4bK342sdfoi3
To: <sip:user@example.com>
From: <sip:user@example.com>;tag=239232jh3
CSeq: 36893488147419103232 REGISTER
Call-ID: scalarlg.noase0of0234hn2qofoaf0232aewf2394r
Max-Forwards: 300
Expires: 1000000000000000000000000000000000000000000000000000000000000000
Contact: <sip:user@host129.example.com>;expires=280297596632815
Content-Length: 0

)",
         "400", "Bad CSeq"},
        {"cseqoverflow", R"(OPTIONS sip:user@example.com SIP/2.0
Via: SIP/2.0/TCP host129.example.com;branch=z9hG4bK342sdfoi4
To: <sip:user@example.com>
From: <sip:user@example.com>;tag=239232jh4
CSeq: 4294967296 OPTIONS
Call-ID: cseqoverflow.noase0of0234hn2
Max-Forwards: 70
Content-Length: 0

)",
         "400", "Bad CSeq"},
        {"scalar02", R"(SIP/2.0 503 Service Unavailable
Via: SIP/2.0/TCP host129.example.com;branch=z9hG4bKzzxdiwo34sw;received=192.0.2.129
To: <sip:user@example.com>
From: <sip:other@example.net>;tag=2easdjfejw
CSeq: 9292394834772304023312 OPTIONS
Call-ID: scalar02.23o0pd9vanlq3wnrlnewofjas9ui32
Max-Forwards: 258
Retry-After: 949302838503028349304023988
Warning: 1812 overture "In Progress"
Content-Length: 0

)",
         "NONE", ""},
        {"quotbal", R"(INVITE sip:user@example.com SIP/2.0
To: "Mr. J. User <sip:j.user@example.com>
From: sip:caller@example.net;tag=93334
Max-Forwards: 10
Call-ID: quotbal.aksdj
Contact: <sip:caller@host59.example.net>
CSeq: 8 INVITE
Via: SIP/2.0/TCP 192.0.2.59:5050;branch=z9hG4bKkdjuw39234
Content-Type: application/sdp
Content-Length: [len]
)" + kSdp,
         "400", "Malformed To"},
        {"ltgtruri", R"(INVITE <sip:user@example.com> SIP/2.0
To: sip:user@example.com
From: sip:caller@example.net;tag=39291
Max-Forwards: 23
Call-ID: ltgtruri.1@192.0.2.5
CSeq: 1 INVITE
Via: SIP/2.0/TCP 192.0.2.5;branch=z9hG4bKkdjuw
Contact: <sip:caller@host5.example.net>
Content-Type: application/sdp
Content-Length: [len]
)" + kSdp,
         "400", "Malformed Request-URI"},
        {"lwsruri", R"(INVITE sip:user@example.com; lr SIP/2.0
To: sip:user@example.com;tag=3xfe-9921883-z9f
From: sip:caller@example.net;tag=231413434
Max-Forwards: 5
Call-ID: lwsruri.asdfasdoeoi2323-asdfwrs
CSeq: 2341 INVITE
Via: SIP/2.0/TCP 192.0.2.1:5060;branch=z9hG4bKkdjuw2349i
Contact: <sip:caller@host3.example.net>
Content-Type: application/sdp
Content-Length: [len]
)" + kSdp,
         "400", "Malformed Request-Line"},
        {"lwsstart", R"(INVITE  sip:user@example.com  SIP/2.0
Max-Forwards: 8
To: sip:user@example.com
From: sip:caller@example.net;tag=8814
Call-ID: lwsstart.dfknq234oi243099adsdfnawe3@example.com
CSeq: 1893884 INVITE
Via: SIP/2.0/TCP host1.example.com;branch=z9hG4bKkdjuw3923
Contact: <sip:caller@host1.example.net>
Content-Type: application/sdp
Content-Length: [len]
)" + kSdp,
         "400", "Malformed Request-Line"},
        {"trws", "OPTIONS sip:remote-target@example.com SIP/2.0  \nVia: SIP/2.0/TCP host1.example.com;branch=z9hG4bK299342093\n"
                 "To: <sip:remote-target@example.com>\nFrom: <sip:local-resource@example.com>;tag=329429089\n"
                 "Call-ID: trws.oicu34958239neffasdhr2345r\nAccept: application/sdp\nCSeq: 238923 OPTIONS\n"
                 "Max-Forwards: 70\nContent-Length: 0\n\n",
         "400|200", ""},
        {"escruri", R"(INVITE sip:user@example.com?Route=%3Csip:example.com%3E SIP/2.0
To: sip:user@example.com
From: sip:caller@example.net;tag=341518
Max-Forwards: 7
Contact: <sip:caller@host39923.example.net>
Call-ID: escruri.23940-asdfhj-aje3br-234q098w-fawerh2q-h4n5
CSeq: 149209342 INVITE
Via: SIP/2.0/TCP host-of-the-hour.example.com;branch=z9hG4bKkdjuw
Content-Type: application/sdp
Content-Length: [len]
)" + kSdp,
         "400", "Malformed Request-URI"},
        // A Via whose branch parameter is empty and whose host and port cannot be.
        {"viabad", R"(OPTIONS sip:user@example.com SIP/2.0
Via: SIP/2.0/TCP 999.1.2.3:123456;branch=
To: <sip:user@example.com>
From: <sip:caller@example.net>;tag=39281
Call-ID: viabad.2398ndf9wk39r
CSeq: 12 OPTIONS
Max-Forwards: 70
Content-Length: 0

)",
         "400", "Malformed Via"},
        {"baddate", R"(INVITE sip:user@example.com SIP/2.0
To: sip:user@example.com
From: sip:caller@example.net;tag=2234923
Max-Forwards: 70
Call-ID: baddate.239423mnsadf3j23lj42--sedfnm234
CSeq: 1392934 INVITE
Via: SIP/2.0/TCP host.example.com;branch=z9hG4bKkdjuw
Date: Fri, 01 Jan 2010 16:00:00 EST
Contact: <sip:caller@host5.example.net>
Content-Type: application/sdp
Content-Length: [len]
)" + kSdp,
         "400|100", ""},
        {"regbadct", R"(REGISTER sip:example.com SIP/2.0
To: sip:user@example.com
From: sip:user@example.com;tag=998332
Max-Forwards: 70
Call-ID: regbadct.k345asrl3fdbv@10.0.0.1
CSeq: 1 REGISTER
Via: SIP/2.0/TCP 135.180.130.133:5060;branch=z9hG4bKkdjuw
Contact: sip:user@example.com?Route=%3Csip:sip.example.com%3E
l: 0

)",
         "400|405", ""},
        {"badaspec", R"(OPTIONS sip:user@example.org SIP/2.0
Via: SIP/2.0/TCP host4.example.com:5060;branch=z9hG4bKkdju43234
Max-Forwards: 70
From: "Bell, Alexander" <sip:a.g.bell@example.com>;tag=433423
To: "Watson, Thomas" < sip:t.watson@example.org >
Call-ID: badaspec.sdf0234n2nds0a099u23h3hnnw009cdkne3
Accept: application/sdp
CSeq: 3923239 OPTIONS
l: 0

)",
         "400", "Malformed To"},
        {"baddn", R"(OPTIONS sip:t.watson@example.org SIP/2.0
Via:     SIP/2.0/TCP c.example.com:5060;branch=z9hG4bKkdjuw
Max-Forwards:      70
From:    Bell, Alexander <sip:a.g.bell@example.com>;tag=43
To:      Watson, Thomas <sip:t.watson@example.org>
Call-ID: baddn.31415@c.example.com
Accept: application/sdp
CSeq:    3923239 OPTIONS
l: 0

)",
         "400", "Malformed From"},
        {"badvers", R"(OPTIONS sip:t.watson@example.org SIP/7.0
Via:     SIP/7.0/TCP c.example.com;branch=z9hG4bKkdjuw
Max-Forwards:     70
From:    A. Bell <sip:a.g.bell@example.com>;tag=qweoiqpe
To:      T. Watson <sip:t.watson@example.org>
Call-ID: badvers.31417@c.example.com
CSeq:    1 OPTIONS
l: 0

)",
         "505", ""},
        {"mismatch01", R"(OPTIONS sip:user@example.com SIP/2.0
To: sip:j.user@example.com
From: sip:caller@example.net;tag=34525
Max-Forwards: 6
Call-ID: mismatch01.dj0234sxdfl3
CSeq: 8 INVITE
Via: SIP/2.0/TCP host.example.com;branch=z9hG4bKkdjuw
l: 0

)",
         "400", "CSeq Method Mismatch"},
        {"mismatch02", R"(NEWMETHOD sip:user@example.com SIP/2.0
To: sip:j.user@example.com
From: sip:caller@example.net;tag=34525
Max-Forwards: 6
Call-ID: mismatch02.dj0234sxdfl3
CSeq: 8 INVITE
Contact: <sip:caller@host.example.net>
Via: SIP/2.0/TCP host.example.net;branch=z9hG4bKkdjuw
Content-Type: application/sdp
l: [len]
)" + kSdp,
         "400|501", ""},
        {"bigcode", R"(SIP/2.0 4294967301 better not break the receiver
Via: SIP/2.0/TCP 192.0.2.105;branch=z9hG4bK2398ndaoe
Call-ID: bigcode.asdof3uj203asdnf3429uasdhfas3ehjasdfas9i
CSeq: 353494 INVITE
From: <sip:user@example.com>;tag=39ansfi3
To: <sip:user@example.edu>;tag=902jndnke3
Content-Length: 0
Contact: <sip:user@host105.example.com>

)",
         "NONE", ""},
        // --- 3.3: application-layer semantics ---
        {"insuf", R"(INVITE sip:user@example.com SIP/2.0
CSeq: 193942 INVITE
Via: SIP/2.0/TCP 192.0.2.95;branch=z9hG4bKkdj.insuf
Content-Type: application/sdp
l: [len]
)" + kSdp,
         "400", "Missing Call-ID"},
        {"unkscm", R"(OPTIONS nobodyKnowsThisScheme:totallyopaquecontent SIP/2.0
To: sip:user@example.com
From: sip:caller@example.net;tag=384
Max-Forwards: 3
Call-ID: unkscm.nasdfasser0q239nwsdfasdkl34
CSeq: 3923423 OPTIONS
Via: SIP/2.0/TCP host9.example.com;branch=z9hG4bKkdjuw39234
Content-Length: 0

)",
         "416", ""},
        {"novelsc", R"(OPTIONS soap.beep://192.0.2.103:3002 SIP/2.0
To: sip:user@example.com
From: sip:caller@example.net;tag=384
Max-Forwards: 3
Call-ID: novelsc.asdfasser0q239nwsdfasdkl34
CSeq: 3923423 OPTIONS
Via: SIP/2.0/TCP host9.example.com;branch=z9hG4bKkdjuw39234
Content-Length: 0

)",
         "416", ""},
        {"unksm2", R"(REGISTER sip:example.com SIP/2.0
To: isbn:2983792873
From: <http://www.example.com>;tag=3234233
Call-ID: unksm2.daksdj@hyphenated-host.example.com
CSeq: 234902 REGISTER
Max-Forwards: 70
Via: SIP/2.0/TCP 192.0.2.21:5060;branch=z9hG4bKkdjuw
Contact: <name:John_Smith>
l: 0

)",
         "405", ""},
        {"bext01", R"(OPTIONS sip:user@example.com SIP/2.0
To: sip:j_user@example.com
From: sip:caller@example.net;tag=242etr
Max-Forwards: 6
Call-ID: bext01.0ha0isndaksdj
Require: nothingSupportsThis, nothingSupportsThisEither
Proxy-Require: noProxiesSupportThis, norDoAnyProxiesSupportThis
CSeq: 8 OPTIONS
Via: SIP/2.0/TLS fold-and-staple.example.com;branch=z9hG4bKkdjuw
Content-Length: 0

)",
         "420", "Unsupported: nothingSupportsThis,nothingSupportsThisEither"},
        {"invut", R"(INVITE sip:user@example.com SIP/2.0
Contact: <sip:caller@host5.example.net>
To: sip:j.user@example.com
From: sip:caller@example.net;tag=8392034
Max-Forwards: 70
Call-ID: invut.0ha0isndaksdjadsfij34n23d
CSeq: 235448 INVITE
Via: SIP/2.0/TCP somehost.example.com;branch=z9hG4bKkdjuw
Content-Type: application/unknownformat
Content-Length: [len]

<audio>
 <pcmu port="443"/>
</audio>
)",
         "415", "Accept: application/sdp"},
        {"regaut01", R"(REGISTER sip:example.com SIP/2.0
To: sip:j.user@example.com
From: sip:j.user@example.com;tag=87321hj23128
Max-Forwards: 8
Call-ID: regaut01.0ha0isndaksdj
CSeq: 9338 REGISTER
Via: SIP/2.0/TCP 192.0.2.253;branch=z9hG4bKkdjuw
Authorization: NoOneKnowsThisScheme opaque-data=here
Content-Length:0

)",
         "405|401", ""},
        {"multi01", R"(INVITE sip:user@company.com SIP/2.0
Contact: <sip:caller@host25.example.net>
Via: SIP/2.0/TCP 192.0.2.25;branch=z9hG4bKkdjuw
Max-Forwards: 70
CSeq: 5 INVITE
Call-ID: multi01.98asdh@192.0.2.1
CSeq: 59 INVITE
Call-ID: multi01.98asdh@192.0.2.2
From: sip:caller@example.com;tag=3413415
To: sip:user@example.com
To: sip:other@example.net
From: sip:caller@example.net;tag=2923420123
Content-Type: application/sdp
l: [len]
Contact: <sip:caller@host36.example.net>
Max-Forwards: 5
)" + kSdp,
         "400", "Repeated"},
        {"mcl01", R"(OPTIONS sip:user@example.com SIP/2.0
Via: SIP/2.0/TCP host5.example.net;branch=z9hG4bK293423
To: <sip:user@example.com>
From: <sip:other@example.net>;tag=3923942
Call-ID: mcl01.fhn2323orihawfdoa3o4r52o3irsdf
CSeq: 15932 OPTIONS
Content-Length: 13
Max-Forwards: 60
Content-Length: 5
Content-Type: text/plain

There's no way to know how many octets are supposed to be here.
)",
         "400", "Repeated Content-Length"},
        {"bcast", R"(SIP/2.0 200 OK
Via: SIP/2.0/TCP 192.0.2.198;branch=z9hG4bK1324923
Via: SIP/2.0/TCP 255.255.255.255;branch=z9hG4bK1saber23
Call-ID: bcast.0384840201234ksdfak3j2erwedfsASdf
CSeq: 35 INVITE
From: sip:user@example.com;tag=11141343
To: sip:user@example.edu;tag=2229
Content-Length: 0
Contact: <sip:user@host28.example.com>

)",
         "NONE", ""},
        {"zeromf", R"(OPTIONS sip:user@example.com SIP/2.0
To: sip:user@example.com
From: sip:caller@example.net;tag=3ghsd41
Call-ID: zeromf.jfasdlfnm2o2l43r5u0asdfas
CSeq: 39234321 OPTIONS
Via: SIP/2.0/TCP host1.example.com;branch=z9hG4bKkdjuw2349i
Max-Forwards: 0
Content-Length: 0

)",
         "200", ""},
        {"zeromf-invite", R"(INVITE sip:user@example.com SIP/2.0
To: sip:user@example.com
From: sip:caller@example.net;tag=3ghsd42
Call-ID: zeromf.invite.jfasdlfnm2o2l43r5u0asdfas
CSeq: 39234321 INVITE
Via: SIP/2.0/TCP host1.example.com;branch=z9hG4bKkdjuw2349j
Max-Forwards: 0
Contact: <sip:caller@host1.example.net>
Content-Type: application/sdp
Content-Length: [len]
)" + kSdp,
         "483", "Too Many Hops"},
        {"sdp01", R"(INVITE sip:user@example.com SIP/2.0
To: sip:j_user@example.com
Contact: <sip:caller@host15.example.net>
From: sip:caller@example.net;tag=234
Max-Forwards: 5
Call-ID: sdp01.ndaksdj9342dasdd
Accept: text/nobodyKnowsThis
CSeq: 8 INVITE
Via: SIP/2.0/TCP 192.0.2.15;branch=z9hG4bKkdjuw
Content-Length: [len]
Content-Type: application/sdp
)" + kSdp,
         "406", ""},
        {"inv2543", R"(INVITE sip:UserB@example.com SIP/2.0
Via: SIP/2.0/TCP iftgw.example.com
From: <sip:+13035551111@ift.client.example.net;user=phone>
Record-Route: <sip:UserB@example.com;maddr=ss1.example.com>
To: sip:+16505552222@ss1.example.net;user=phone
Call-ID: inv2543.1717@ift.client.example.com
CSeq: 56 INVITE
Content-Type: application/sdp
Content-Length: [len]
)" + kSdp,
         "100", ""},
    };
}

// Each transport's copy has Call-IDs of its own, so that its INVITEs start calls of their own.
inline std::string withCallIdPrefix(const std::string& message, const std::string& prefix)
{
    std::string out;
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find("\r\n", start);
        end = end == std::string::npos ? message.size() : end + 2;
        std::string line = message.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            while (!name.empty() && name.back() == ' ')
                name.pop_back();
            for (char& c : name)
                c = char(tolower(static_cast<unsigned char>(c)));
            if (name == "call-id" || name == "i") {
                size_t value = colon + 1;
                while (value < line.size() && line[value] == ' ')
                    ++value;
                line.insert(value, prefix);
            }
        }
        out += line;
        start = end;
    }
    return out;
}

// A whole SDES call: INVITE, final answer, ACK and BYE.
inline std::string goodInvite(const std::string& transport, uint16_t port)
{
    return wire("INVITE sip:service@127.0.0.1:" + std::to_string(port) + ";transport=" + transport +
                " SIP/2.0\nVia: SIP/2.0/" + transport + " 127.0.0.1:5999;branch=z9hG4bKgood" + transport +
                "\nFrom: <sip:caller@127.0.0.1>;tag=good1\nTo: <sip:service@127.0.0.1>\nCall-ID: good." + transport +
                "\nCSeq: 1 INVITE\nContact: <sip:caller@127.0.0.1:5999;transport=" + transport +
                ">\nMax-Forwards: 70\nContent-Type: application/sdp\nContent-Length: [len]\n\n"
                "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 6000 RTP/SAVP 0\n"
                "a=rtpmap:0 PCMU/8000\na=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\n");
}

// name -> the first answer's head, or NONE.
inline std::map<std::string, std::string> parseReport(const std::string& report)
{
    std::map<std::string, std::string> out;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab != std::string::npos)
            out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
}

inline bool allowed(const std::string& head, const std::string& answers)
{
    std::string status = head == "NONE" ? "NONE" : head.substr(8, 3);
    std::istringstream in(answers);
    std::string one;
    while (std::getline(in, one, '|'))
        if (one == status)
            return true;
    return false;
}

} // namespace TortureMessages
