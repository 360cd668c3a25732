-- grants.sql - the rights of the two logins of a PostgreSQL key database,
-- run by the owner of its tables once schema.sql has made them:
--
--   psql -v ON_ERROR_STOP=1 -v app=LOGIN -v prov=LOGIN -d DATABASE -f grants.sql
--
-- app is the login of the applications (DBUser of their tolvex.ini): it
-- reads keys, institutions and error texts, writes audit rows and records
-- the HSM index of a loaded key, nothing else. prov is the operator's
-- login for tolvexctl (provision, load-key, slots, hsm-status): it also
-- writes, retires and removes key, DEK and institution rows. Both logins
-- must exist (CREATE ROLE ... LOGIN, with a password or the server's own
-- authentication); running the script again changes nothing.
\set ON_ERROR_STOP on
\if :{?app}
\else
  \warn 'grants.sql: name the logins: psql -v app=LOGIN -v prov=LOGIN -f grants.sql'
\endif
\if :{?prov}
\else
  \warn 'grants.sql: name the logins: psql -v app=LOGIN -v prov=LOGIN -f grants.sql'
\endif

BEGIN;
GRANT CONNECT ON DATABASE :"DBNAME" TO :"app", :"prov";
GRANT USAGE ON SCHEMA public TO :"app", :"prov";

-- The application.
GRANT SELECT ON TP_PKI, TH_PKI, TP_DEK, TH_DEK, TP_INSTITUCION, TH_INSTITUCION, TP_ERROR
  TO :"app";
GRANT UPDATE (PKI_INDICE_CLAVE_HSM) ON TP_PKI TO :"app";
GRANT INSERT ON TP_LOG TO :"app";
GRANT USAGE ON SEQUENCE tp_log_log_id_seq TO :"app";

-- Provisioning: the current rows, their history, and its own audit rows.
GRANT SELECT, INSERT, UPDATE, DELETE ON TP_PKI, TP_DEK, TP_INSTITUCION TO :"prov";
GRANT SELECT, INSERT, DELETE ON TH_PKI, TH_DEK, TH_INSTITUCION TO :"prov";
GRANT SELECT ON TP_ERROR TO :"prov";
GRANT INSERT ON TP_LOG TO :"prov";
GRANT USAGE ON SEQUENCE tp_pki_pki_id_seq, th_pki_pki_id_seq, tp_dek_dek_id_seq,
  th_dek_dek_id_seq, tp_institucion_ins_id_seq, th_institucion_ins_id_seq, tp_log_log_id_seq
  TO :"prov";
COMMIT;
