#!/usr/bin/python3
"""A SAML identity provider for the sign-on tests, on pysaml2.

  saml_idp.py make <dir>            keys, certificates, metadata and one
                                    identity-provider archive per set-up state
  saml_idp.py serve <dir> <portfile> an HTTP server on 127.0.0.1 that answers
                                    POST /sso (SAMLRequest, RelayState, mode)
                                    with JSON {"SAMLResponse", "RelayState",
                                    "requestId", "requestVerified"}
"""
import base64
import copy
import datetime
import http.server
import json
import os
import subprocess
import sys
import tempfile
import urllib.parse
import zipfile

SP = "https://gateway.example.test"
OTHER_SP = "https://other.example.test"
ACS = SP + "/api/auth/sso/idpResponse"
IDP = "https://idp.example.test/metadata"
EVIL_IDP = "https://evil.example.test/metadata"
SSO_URL = "https://idp.example.test/sso"
POST = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST"
REDIRECT = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect"
DOMAIN = "домейнÖ"


def make_key_and_cert(directory, name, days_from, days_to):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now + datetime.timedelta(days=days_from))
            .not_valid_after(now + datetime.timedelta(days=days_to))
            .sign(key, hashes.SHA256()))
    with open(os.path.join(directory, name + ".key"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption()))
    with open(os.path.join(directory, name + ".crt"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def cert_body(directory, name):
    with open(os.path.join(directory, name + ".crt")) as f:
        return "".join(line.strip() for line in f if "-----" not in line)


def key_descriptor(body, use):
    return ('<md:KeyDescriptor use="%s"><ds:KeyInfo xmlns:ds="http://www.w3.org/2000/09/xmldsig#">'
            '<ds:X509Data><ds:X509Certificate>%s</ds:X509Certificate></ds:X509Data></ds:KeyInfo>'
            '</md:KeyDescriptor>' % (use, body))


def idp_metadata(directory, cert, binding=POST, entity=IDP):
    return ('<?xml version="1.0"?>\n'
            '<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="%s">'
            '<md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">%s'
            '<md:SingleSignOnService Binding="%s" Location="%s"/>'
            '</md:IDPSSODescriptor></md:EntityDescriptor>\n'
            % (entity, key_descriptor(cert_body(directory, cert), "signing"), binding, SSO_URL))


def sp_metadata(directory):
    body = cert_body(directory, "sp")
    entities = ""
    for entity in (SP, OTHER_SP):
        entities += ('<md:EntityDescriptor entityID="%s"><md:SPSSODescriptor '
                     'protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">%s%s'
                     '<md:AssertionConsumerService Binding="%s" Location="%s" index="0"/>'
                     '</md:SPSSODescriptor></md:EntityDescriptor>'
                     % (entity, key_descriptor(body, "signing"), key_descriptor(body, "encryption"), POST, ACS))
    return ('<?xml version="1.0"?>\n<md:EntitiesDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata">'
            + entities + '</md:EntitiesDescriptor>\n')


def write_archive(path, members):
    with zipfile.ZipFile(path, "w") as z:
        for name, data in members.items():
            z.writestr(name, data)


def make(directory):
    os.makedirs(directory, exist_ok=True)
    make_key_and_cert(directory, "idp", -1, 365)
    make_key_and_cert(directory, "other", -1, 365)
    make_key_and_cert(directory, "expired", -30, -1)
    make_key_and_cert(directory, "sp", -1, 365)
    with open(os.path.join(directory, "sp_metadata.xml"), "w") as f:
        f.write(sp_metadata(directory))
    with open(os.path.join(directory, "sp.key")) as f:
        sp_key = f.read()
    config = {"authenticationIdMapping": "uid", "ssoServiceProviderAddress": SP + "//",
              "supportedDomains": [DOMAIN, "example.org"]}
    good = {"config.json": json.dumps(config), "idp_config.xml": idp_metadata(directory, "idp")}
    custom = os.path.join(directory, "custom")
    os.makedirs(custom, exist_ok=True)

    def variant(**changes):
        members = dict(good)
        for name, data in changes.items():
            name = name.replace("__", ".")
            if data is None:
                members.pop(name, None)
            else:
                members[name] = data
        return members

    archives = {
        "sso_signed.zip": variant(sso_sign__key=sp_key, sso_encrypt__key=sp_key, config__json=json.dumps(
            dict(config, supportedDomains=["signed.example", "example.org"]))),
        "sso_plain.zip": variant(**{"config__json": json.dumps(dict(config, supportedDomains=["plain.example"]))}),
        "sso_1.zip": variant(config__json=None),
        "sso_2.zip": variant(idp_config__xml=None),
        "sso_3.zip": variant(idp_config__xml="<not metadata"),
        "sso_4.zip": variant(idp_config__xml=idp_metadata(directory, "expired")),
        "sso_5.zip": variant(idp_config__xml=idp_metadata(directory, "idp", REDIRECT)),
        "sso_6.zip": variant(sso_sign__key="no key in here\n"),
        "sso_7.zip": variant(sso_encrypt__key="no key in here\n"),
        "sso_8.zip": variant(config__json=json.dumps({"ssoServiceProviderAddress": SP, "supportedDomains": ["x"]})),
        "sso_9.zip": variant(config__json=json.dumps(dict(config, authenticationIdMapping=""))),
        "sso_0.zip": variant(config__json=json.dumps(dict(config, supportedDomains=[7]))),
    }
    for name, members in archives.items():
        write_archive(os.path.join(custom, name), members)
    # Names that are not identity-provider archives, and a link that is one.
    write_archive(os.path.join(custom, "sso_a.ZIP"), good)
    write_archive(os.path.join(custom, "x_sso.zip"), good)
    os.makedirs(os.path.join(custom, "sso_dir.zip"), exist_ok=True)
    write_archive(os.path.join(directory, "linked.zip"), good)
    os.symlink(os.path.join(directory, "linked.zip"), os.path.join(custom, "sso_link.zip"))


def idp_server(directory, entity=IDP, key="idp", lifetime_minutes=15):
    from saml2.config import IdPConfig
    from saml2.saml import NAME_FORMAT_URI, NAMEID_FORMAT_TRANSIENT
    from saml2.server import Server
    conf = {
        "entityid": entity,
        "service": {"idp": {
            "name": "Test IdP",
            "endpoints": {"single_sign_on_service": [(SSO_URL, POST)]},
            "policy": {"default": {"lifetime": {"minutes": lifetime_minutes}, "attribute_restrictions": None,
                                   "name_form": NAME_FORMAT_URI}},
            "name_id_format": [NAMEID_FORMAT_TRANSIENT],
        }},
        "key_file": os.path.join(directory, key + ".key"),
        "cert_file": os.path.join(directory, key + ".crt"),
        "encryption_keypairs": [{"key_file": os.path.join(directory, key + ".key"),
                                 "cert_file": os.path.join(directory, key + ".crt")}],
        "metadata": {"local": [os.path.join(directory, "sp_metadata.xml")]},
        "xmlsec_binary": "/usr/bin/xmlsec1",
    }
    config = IdPConfig()
    config.load(conf)
    return Server(config=config)


def wrap_assertion(xml):
    """Signature wrapping: a forged assertion carrying the genuine one's
    signature, the genuine assertion hidden inside that signature."""
    from lxml import etree
    ns = {"saml": "urn:oasis:names:tc:SAML:2.0:assertion", "ds": "http://www.w3.org/2000/09/xmldsig#"}
    root = etree.fromstring(xml.encode() if isinstance(xml, str) else xml)
    genuine = root.find("saml:Assertion", ns)
    forged = copy.deepcopy(genuine)
    forged.set("ID", "_forged" + genuine.get("ID"))
    for value in forged.iterfind(".//saml:AttributeValue", ns):
        value.text = "mallory"
    signature = forged.find("ds:Signature", ns)
    obj = etree.SubElement(signature, "{http://www.w3.org/2000/09/xmldsig#}Object")
    parent = genuine.getparent()
    parent.remove(genuine)
    obj.append(genuine)
    parent.append(forged)
    return etree.tostring(root)


def serve(directory, portfile):
    from saml2 import BINDING_HTTP_POST
    from saml2.saml import NameID, NAMEID_FORMAT_TRANSIENT
    servers = {
        "idp": idp_server(directory),
        "other": idp_server(directory, key="other"),
        "evil": idp_server(directory, entity=EVIL_IDP),
        "expired": idp_server(directory, lifetime_minutes=-5),
    }
    with open(os.path.join(directory, "sp.crt")) as f:
        sp_cert = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            form = urllib.parse.parse_qs(self.rfile.read(length).decode(), keep_blank_values=True)
            mode = form.get("mode", ["signed_response"])[0]
            request_b64 = form["SAMLRequest"][0]
            request_xml = base64.b64decode(request_b64).decode()
            verified = None
            if "<ds:Signature" in request_xml:
                with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False) as f:
                    f.write(request_xml)
                result = subprocess.run(["xmlsec1", "--verify", "--pubkey-cert-pem",
                                         os.path.join(directory, "sp.crt"), "--id-attr:ID",
                                         "urn:oasis:names:tc:SAML:2.0:protocol:AuthnRequest", f.name],
                                        capture_output=True)
                os.unlink(f.name)
                verified = result.returncode == 0
            name = {"wrong_key": "other", "wrong_issuer": "evil", "expired": "expired"}.get(mode, "idp")
            server = servers[name]
            parsed = server.parse_authn_request(request_b64, BINDING_HTTP_POST)
            request = parsed.message
            identity = {"uid": [form.get("uid", ["alice"])[0]], "mail": ["alice@example.org"]}
            kwargs = dict(
                identity=identity,
                in_response_to=form.get("inResponseTo", [request.id])[0],
                destination=ACS,
                sp_entity_id=OTHER_SP if mode == "wrong_audience" else SP,
                name_id=NameID(format=NAMEID_FORMAT_TRANSIENT, text="transient-alice"),
                sign_response=mode in ("signed_response", "tampered", "wrong_key", "wrong_issuer",
                                       "wrong_audience", "expired"),
                sign_assertion=mode in ("signed_assertion", "encrypted", "xsw"),
            )
            if mode == "encrypted":
                kwargs.update(encrypt_assertion=True, encrypt_cert_assertion=sp_cert)
            if mode == "failed":
                from saml2.samlp import STATUS_AUTHN_FAILED
                response = str(server.create_error_response(kwargs["in_response_to"], ACS,
                                                            (STATUS_AUTHN_FAILED, "wrong password")))
            else:
                response = str(server.create_authn_response(**kwargs))
            if mode == "tampered":
                response = response.replace(">alice<", ">mallory<")
            if mode == "xsw":
                response = wrap_assertion(response).decode()
            if mode == "doctype":
                response = '<!DOCTYPE r [<!ENTITY e "alice">]>' + response.split("?>", 1)[-1]
            answer = {
                "SAMLResponse": base64.b64encode(response.encode()).decode(),
                "RelayState": form.get("RelayState", [""])[0],
                "requestId": request.id,
                "requestVerified": verified,
                "acs": request.assertion_consumer_service_url,
                "issuer": request.issuer.text,
            }
            body = json.dumps(answer).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(httpd.server_address[1]))
    os.rename(portfile + ".tmp", portfile)
    httpd.serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        serve(sys.argv[2], sys.argv[3])
