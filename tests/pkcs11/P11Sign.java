// P11Sign - Java's SunPKCS11 provider over the module: the key found
// through the PKCS11 key store, SHA256withRSA from several threads, each
// signature verified with the certificate's public key.
// java P11Sign.java CONFIG PIN THREADS ROUNDS
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.Security;
import java.security.Signature;
import java.security.cert.Certificate;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;

public class P11Sign {
  public static void main(String[] args) throws Exception {
    Provider p = Security.getProvider("SunPKCS11").configure(args[0]);
    Security.addProvider(p);
    KeyStore ks = KeyStore.getInstance("PKCS11", p);
    ks.load(null, args[1].toCharArray());
    String alias = null;
    for (String a : Collections.list(ks.aliases()))
      if (ks.isKeyEntry(a)) alias = a;
    if (alias == null) throw new IllegalStateException("no key entry in the PKCS11 key store");
    final PrivateKey key = (PrivateKey) ks.getKey(alias, null);
    final Certificate cert = ks.getCertificate(alias);
    final int threads = Integer.parseInt(args[2]), rounds = Integer.parseInt(args[3]);
    final AtomicInteger verified = new AtomicInteger();
    final List<Throwable> failures = Collections.synchronizedList(new ArrayList<>());
    List<Thread> all = new ArrayList<>();
    for (int t = 0; t < threads; ++t) {
      final int id = t;
      Thread th = new Thread(() -> {
        try {
          for (int i = 0; i < rounds; ++i) {
            byte[] data = ("thread " + id + " round " + i).getBytes("UTF-8");
            Signature s = Signature.getInstance("SHA256withRSA", p);
            s.initSign(key);
            s.update(data);
            byte[] sig = s.sign();
            Signature v = Signature.getInstance("SHA256withRSA", "SunRsaSign");
            v.initVerify(cert.getPublicKey());
            v.update(data);
            if (!v.verify(sig)) throw new IllegalStateException("signature does not verify");
            verified.incrementAndGet();
          }
        } catch (Throwable e) {
          failures.add(e);
        }
      });
      all.add(th);
      th.start();
    }
    for (Thread th : all) th.join();
    for (Throwable e : failures) e.printStackTrace();
    System.out.println("alias " + alias + ": " + verified.get() + " signatures verified");
    System.exit(failures.isEmpty() && verified.get() == threads * rounds ? 0 : 1);
  }
}
