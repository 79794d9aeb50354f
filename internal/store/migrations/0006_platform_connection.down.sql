DROP TABLE platform_connection;
