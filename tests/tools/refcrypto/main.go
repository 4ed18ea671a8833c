// refcrypto: an independent reference for the primitives the core uses (Go's x/crypto and
// standard library, not libsodium or libargon2), so the cross-check tests compare two unrelated
// implementations. Inputs and outputs are hexadecimal; secrets come on standard input.
package main

import (
	"bufio"
	"crypto/hmac"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"os"
	"strings"

	"golang.org/x/crypto/argon2"
	"golang.org/x/crypto/chacha20poly1305"
)

func die(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "refcrypto: "+format+"\n", args...)
	os.Exit(2)
}

func stdinLines() []string {
	data, err := io.ReadAll(bufio.NewReader(os.Stdin))
	if err != nil {
		die("read stdin: %v", err)
	}
	// No trimming: "KEY\n" must keep its empty second line (an empty plaintext).
	return strings.Split(string(data), "\n")
}

func mustHex(s string) []byte {
	b, err := hex.DecodeString(strings.TrimSpace(s))
	if err != nil {
		die("bad hex: %v", err)
	}
	return b
}

func main() {
	if len(os.Args) < 2 {
		die("usage: refcrypto argon2id|hmac|xseal|xopen [flags]")
	}
	fs := flag.NewFlagSet(os.Args[1], flag.ExitOnError)
	salt := fs.String("salt", "", "salt text, standard base64, padding optional")
	m := fs.Uint("m", 0, "memory KiB")
	t := fs.Uint("t", 0, "passes")
	p := fs.Uint("p", 0, "lanes")
	aad := fs.String("aad", "", "associated data, hex")
	nonce := fs.String("nonce", "", "nonce, hex")
	fs.Parse(os.Args[2:])

	switch os.Args[1] {
	case "argon2id":
		// stdin: the password bytes in hex
		pw := mustHex(stdinLines()[0])
		s, err := base64.RawStdEncoding.DecodeString(strings.TrimRight(*salt, "="))
		if err != nil {
			die("bad salt: %v", err)
		}
		key := argon2.IDKey(pw, s, uint32(*t), uint32(*m), uint8(*p), 32)
		fmt.Println(hex.EncodeToString(key))
	case "hmac":
		// stdin: line 1 key hex, line 2 message hex
		lines := stdinLines()
		mac := hmac.New(sha256.New, mustHex(lines[0]))
		mac.Write(mustHex(lines[1]))
		fmt.Println(hex.EncodeToString(mac.Sum(nil)))
	case "xseal":
		// stdin: line 1 key hex, line 2 plaintext hex; prints nonce || ciphertext || tag
		lines := stdinLines()
		aead, err := chacha20poly1305.NewX(mustHex(lines[0]))
		if err != nil {
			die("%v", err)
		}
		n := mustHex(*nonce)
		out := aead.Seal(append([]byte{}, n...), n, mustHex(lines[1]), mustHex(*aad))
		fmt.Println(hex.EncodeToString(out))
	case "xopen":
		// stdin: line 1 key hex, line 2 blob hex (nonce || ciphertext || tag)
		lines := stdinLines()
		aead, err := chacha20poly1305.NewX(mustHex(lines[0]))
		if err != nil {
			die("%v", err)
		}
		blob := mustHex(lines[1])
		if len(blob) < chacha20poly1305.NonceSizeX {
			die("short blob")
		}
		pt, err := aead.Open(nil, blob[:chacha20poly1305.NonceSizeX], blob[chacha20poly1305.NonceSizeX:], mustHex(*aad))
		if err != nil {
			fmt.Fprintln(os.Stderr, "authentication failed")
			os.Exit(1)
		}
		fmt.Println(hex.EncodeToString(pt))
	default:
		die("unknown command %q", os.Args[1])
	}
}
